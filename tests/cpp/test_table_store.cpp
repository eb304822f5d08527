// The table database store and the module's query component over it (SQLite, and PostgreSQL
// where ARVCORE_TEST_PG_URL names a server): how a table is cut into units and put back, what
// each request form answers, a store that is missing, and writes of other processes.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "arvcore/tabledb/detail/table_store_common.hpp"
#include "arvcore/tabledb/table_db_queryer.hpp"
#include "arvcore/tabledb/table_store.hpp"
#include "arvcore/value/json.hpp"
#include "log_capture.hpp"

namespace {

using arvcore::Value;
using arvcore::log::Level;
using arvcore::testing::LogCapture;
using arvcore::value::dump_json;
using arvcore::value::parse_json;
namespace tabledb = arvcore::tabledb;
namespace fs = std::filesystem;

// A table with a step map large enough to be split into entries, and a small one kept whole.
Value sample_table() {
  Value t = parse_json(R"({"VER": "3.0.0", "SN": "S1", "FCENTER": "28.0",
    "DR": {"RX": [-6.0, 12.5], "TX": [-9.5, 6]},
    "BOARD_1": {"TX": {"OFFSET_CHIP_1": {"CHANNEL_1": -2, "CHANNEL_2": 1},
                       "COMDR": [-9.4, -1.9], "ELEDR": [7.8], "TC": ["1", "2"],
                       "DATA_CHIP_1": {"COM_2": {"1_0_0": [1, 2, 0.5, 0.25], "2_0_0": [3, 4, 1.0, 2]}}}}})");
  Value big = Value::object();
  for (int i = 70; i > 0; --i) {  // key order differs from byte order
    big[std::to_string(i) + "_5_0"] = Value::array({i, i + 1, 0.5 * i, -1.0});
  }
  t["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"] = big;
  return t;
}

class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("arvcore-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    url_ = (dir_ / "t.db").string();
    store_ = tabledb::open_store(url_);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void import(const Value& table, double freq = 28) {
    tabledb::TableInfo info{"S1", freq, "3.0.0", 0, "now", ""};
    store_->replaceTable(info, tabledb::split_table(table));
  }
  Value ask(const Value& payload, const std::string& cmd = "") {
    auto q = tabledb::make_store_queryer("calibration", store_);
    return cmd.empty() ? q->queryDB(payload) : q->queryDB(payload, cmd);
  }

  fs::path dir_;
  std::string url_;
  std::shared_ptr<tabledb::TableStore> store_;
};

TEST_F(TableStoreTest, UnitsPutBackInKeyOrderWithTheirNumberKinds) {
  const Value table = sample_table();
  const auto units = tabledb::split_table(table);
  // 70 split ComData entries, the small maps whole.
  EXPECT_EQ(
      std::count_if(units.begin(), units.end(),
                    [](const auto& u) { return u.path.find(".COM_1.") != std::string::npos; }),
      70);
  EXPECT_TRUE(std::any_of(units.begin(), units.end(),
                          [](const auto& u) { return u.path == "BOARD_1.TX.DATA_CHIP_1.COM_2"; }));
  import(table);
  store_->read([&](tabledb::Snapshot& s) {
    const auto id = s.tableId("S1", 28.0);
    ASSERT_TRUE(id);
    EXPECT_FALSE(s.tableId("S1", 28.5));
    EXPECT_EQ(dump_json(tabledb::assemble_table(s, *id), -1), dump_json(table, -1));
    EXPECT_EQ(dump_json(*tabledb::resolve(s, *id, "DR.TX"), -1), "[-9.5, 6]");
    EXPECT_EQ(dump_json(*tabledb::resolve(s, *id, "BOARD_1.TX.DATA_CHIP_1.COM_1"), -1),
              dump_json(table["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"], -1));
    EXPECT_EQ(dump_json(*tabledb::resolve(s, *id, "BOARD_1.TX.DATA_CHIP_1.COM_2.2_0_0"), -1),
              "[3, 4, 1.0, 2]");
    EXPECT_FALSE(tabledb::resolve(s, *id, "BOARD_1.TX.DATA_CHIP_1.COM_2.9_0_0"));
    EXPECT_FALSE(tabledb::resolve(s, *id, "BOARD_2"));
    EXPECT_FALSE(tabledb::resolve(s, *id, "DR.TX.X"));
  });
}

TEST_F(TableStoreTest, RequestFormsAndReplies) {
  import(sample_table());
  import(sample_table(), 27.5);
  Value req =
      parse_json(R"({"sn": "S1", "frequency": 28, "category": "GENERAL", "query": ["VER"]})");
  EXPECT_EQ(dump_json(ask(req), -1), R"({"code": 0, "data": {"VER": "3.0.0"}})");

  // A section's paths; a missing ComData entry is left out, any other missing entry refused.
  Value sec = parse_json(R"({"sn": "S1", "frequency": 28.0, "category": "BOARD_1",
    "query": ["TX.COMDR", "TX.DATA_CHIP_1.COM_2.9_9_9", "TX.DATA_CHIP_1.COM_2.1_0_0"]})");
  EXPECT_EQ(dump_json(ask(sec)["data"], -1),
            R"({"TX.COMDR": [-9.4, -1.9], "TX.DATA_CHIP_1.COM_2.1_0_0": [1, 2, 0.5, 0.25]})");
  sec["query"].push_back("RX.COMDR");
  Value refused = ask(sec);
  EXPECT_EQ(refused["code"], 1);
  EXPECT_NE(refused["message"].get<std::string>().find("BOARD_1.RX.COMDR"), std::string::npos);
  Value other = req;
  other["frequency"] = 29;
  EXPECT_NE(ask(other)["message"].get<std::string>().find("S1 at 29 GHz"), std::string::npos);

  // A batch answers each request under its key, from one snapshot.
  Value batch = Value::object();
  batch["query-0"] = req;
  batch["query-1"] = parse_json(R"({"sn": "S1", "frequency": 27.5, "query": ["DR.RX"]})");
  EXPECT_EQ(dump_json(ask(batch, "getMultiData")["data"], -1),
            R"({"query-0": {"VER": "3.0.0"}, "query-1": {"DR.RX": [-6.0, 12.5]}})");
  EXPECT_EQ(dump_json(ask(req, "getFreqList")["data"], -1), "[27.5, 28.0]");
  EXPECT_EQ(ask(req, "getOtherList")["code"], 1);
  EXPECT_EQ(ask(parse_json(R"({"sn": 5, "frequency": 28, "query": []})"))["code"], 1);

  // Removing and replacing.
  EXPECT_TRUE(store_->removeTable("S1", 27.5));
  EXPECT_FALSE(store_->removeTable("S1", 27.5));
  EXPECT_EQ(dump_json(ask(req, "getFreqList")["data"], -1), "[28.0]");
  Value changed = sample_table();
  changed["VER"] = "3.1.0";
  import(changed);
  EXPECT_EQ(ask(req)["data"]["VER"], "3.1.0");
  ASSERT_EQ(store_->tables().size(), 1u);
}

TEST_F(TableStoreTest, KeysHoldingTheSeparatorComeBackAsThemselves) {
  Value t = sample_table();
  t["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"]["3_5_22.5"] = Value::array({7, 7, 7.5, 7});
  t["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"]["a\\.b"] = Value::array({8});
  t["BOARD_1"]["RX"]["1.0"]["x.y"] = Value::array({9});
  t["BOARD_1"]["RX"]["DATA_CHIP_1.0"]["COM_1.5"] = t["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"];
  import(t);
  store_->read([&](tabledb::Snapshot& s) {
    EXPECT_EQ(dump_json(tabledb::assemble_table(s, *s.tableId("S1", 28)), -1), dump_json(t, -1));
  });
  // Requests join keys with "." whatever they hold.
  Value sec = parse_json(R"({"sn": "S1", "frequency": 28, "category": "BOARD_1",
    "query": ["TX.DATA_CHIP_1.COM_1.3_5_22.5", "TX.DATA_CHIP_1.COM_1.3_5_22",
              "RX.DATA_CHIP_1.0.COM_1.5.4_5_0"]})");
  EXPECT_EQ(dump_json(ask(sec)["data"], -1),
            R"({"TX.DATA_CHIP_1.COM_1.3_5_22.5": [7, 7, 7.5, 7], )"
            R"("RX.DATA_CHIP_1.0.COM_1.5.4_5_0": [4, 5, 2.0, -1.0]})");
}

TEST(TableStoreLocator, EverySecretIsHiddenAndUnknownFormsRefused) {
  const struct {
    const char* locator;
    const char* shown;
  } cases[] = {
      {"postgresql://arv:pw@db.lab:5432/t", "postgresql://arv:***@db.lab:5432/t"},
      {"postgres://arv:p/w@x@db.lab/t", "***"},  // refused, as below
      {"postgresql://a/rv:pw@db.lab/t", "***"},
      {"postgresql://arv@db.lab/t?sslmode=require&password=pw&passfile=/p/f",
       "postgresql://arv@db.lab/t?sslmode=require&password=***&passfile=***"},
      {"host=db.lab password='p w\\'x' user=arv", "host=db.lab password=*** user=arv"},
      {" postgresql://arv:pw@db.lab/t\n", "postgresql://arv:***@db.lab/t"},
      {"host=db.lab sslpassword=pw dbname", "***"},
      {"postgresq://arv:pw@db.lab/t", "***"},
      {"/data/a@b/tables.db", "/data/a@b/tables.db"},
      {"data@2/tables.db", "***"},  // a server's user@host where a relative path begins
      {"./data@2/tables.db", "./data@2/tables.db"},
      {"sqlite:///data/x.db", "sqlite:///data/x.db"},
      {"/data/x.db?grace=5", "/data/x.db?grace=5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tabledb::redact_url(c.locator), c.shown) << c.locator;
  }
  for (const char* refused :
       {"postgresq://arv:pw@db.lab/t", "mysql://u:pw@h/t", "postgresql://arv:p@w@db.lab/t",
        "postgresql://arv:p/w@db.lab/t", "host=h password='pw"}) {
    try {
      tabledb::open_store(refused);
      ADD_FAILURE() << refused;
    } catch (const arvcore::ValueError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("pw"), std::string::npos) << what;
      EXPECT_NE(what.find("sqlite:///PATH"), std::string::npos) << what;
    }
  }
  EXPECT_EQ(tabledb::scrub_secrets("bad token \"p%zz\" in x", "postgresql://u:p%zz@h/d"),
            "bad token \"***\" in x");
}

TEST_F(TableStoreTest, MissingStoreAnswersTheServerTextAndIsNotCreated) {
  LogCapture logs({"TblDB"});
  const std::string missing = (dir_ / "none" / "x.db").string();
  auto q = tabledb::make_store_queryer("calibration", tabledb::open_store(missing));
  const Value reply = q->queryDB(parse_json(R"({"sn": "S1", "frequency": 28, "query": ["VER"]})"));
  EXPECT_TRUE(reply.is_string());
  EXPECT_FALSE(fs::exists(missing));
  ASSERT_EQ(logs.records.size(), 1u) << logs.dump();
  EXPECT_EQ(logs.records[0].level, Level::error);
  EXPECT_NE(logs.records[0].message.find(missing), std::string::npos);

  EXPECT_EQ(tabledb::redact_url("postgresql://u:pw@h:5432/db"), "postgresql://u:***@h:5432/db");
  EXPECT_EQ(tabledb::redact_url("postgresql://u@h/db"), "postgresql://u@h/db");
  EXPECT_EQ(tabledb::redact_url("/a/b:c.db"), "/a/b:c.db");
}

TEST(TableStoreSettings, TheModulesOwnUrlParametersAreTakenOut) {
  struct Case {
    std::string url, left;
    std::optional<double> grace, timeout;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://u@h/db?sslmode=disable&grace=0&query_timeout=2.5&connect_timeout=3",
            "postgresql://u@h/db?sslmode=disable", 0.0, 2.5},
           {"/srv/t.db?grace=30", "/srv/t.db", 30.0, std::nullopt},
           {"/srv/odd?name.db", "/srv/odd?name.db", std::nullopt, std::nullopt},
       }) {
    std::string url = c.url;
    const auto s = tabledb::take_store_settings(url);
    EXPECT_EQ(url, c.left);
    EXPECT_EQ(s.grace_s, c.grace) << c.url;
    EXPECT_EQ(s.query_timeout_s, c.timeout) << c.url;
  }
  for (const char* bad : {"x.db?grace=soon", "x.db?query_timeout=-1", "x.db?connect_timeout=0"}) {
    std::string url = bad;
    EXPECT_THROW(tabledb::take_store_settings(url), arvcore::ValueError) << bad;
  }
}

// A refused login is told apart from a server out of reach, on libpq's own texts and, where a
// test server runs, on a login as a role it does not know; the password never shows.
TEST(TableStoreLogin, ARefusedLoginIsAnAuthenticationFailure) {
  const std::pair<const char*, bool> cases[] = {
      {"connection to server at \"db\", port 5432 failed: FATAL:  password authentication failed "
       "for user \"cal\"",
       true},
      {"connection to server on socket \"/run/x\" failed: FATAL:  role \"cal\" does not exist",
       true},
      {"connection to server at \"db\" failed: fe_sendauth: no password supplied", true},
      {"FATAL:  no pg_hba.conf entry for host \"10.0.0.1\", user \"cal\", database \"t\"", true},
      {"connection to server at \"db\", port 1 failed: Connection refused", false},
      {"could not translate host name \"nowhere\" to address: Name or service not known", false},
      {"connection to server at \"db\" failed: FATAL:  database \"t\" does not exist", false},
  };
  for (const auto& [text, refused] : cases) {
    EXPECT_EQ(tabledb::is_login_refused(text), refused) << text;
  }
  const char* pg = std::getenv("ARVCORE_TEST_PG_URL");
  if (pg == nullptr || std::string(pg).find("postgres@") == std::string::npos) {
    return;
  }
  std::string url = pg;
  url.replace(url.find("postgres@"), 9, "nosuchrole:Secret123@");
  try {
    tabledb::open_store(url)->read([](tabledb::Snapshot&) {});
    ADD_FAILURE() << "a login as an unknown role was accepted";
  } catch (const tabledb::StoreUnavailable& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("authentication failed"), std::string::npos) << what;
    EXPECT_EQ(what.find("Secret123"), std::string::npos) << what;
  }
}

// Each back end the tests can reach: a SQLite file, and the PostgreSQL test server when
// ARVCORE_TEST_PG_URL names one.
std::vector<std::string> reachable_stores(const fs::path& dir) {
  std::vector<std::string> out{(dir / "t.db").string()};
  if (const char* pg = std::getenv("ARVCORE_TEST_PG_URL"); pg != nullptr && *pg != '\0') {
    out.emplace_back(pg);
  }
  return out;
}

// Enough units for an import to report progress while it writes, on either back end.
std::vector<tabledb::Unit> large_table_units() {
  Value table = sample_table();
  Value& many = table["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"];
  for (int i = 0; i < 30000; ++i) {
    many[std::to_string(i) + "_0_0"] = Value::array({i, i, 0.5, 0.25});
  }
  return tabledb::split_table(table);
}

TEST_F(TableStoreTest, AnImportDoesNotHoldUpOtherThreadsQueries) {
  const auto units = large_table_units();
  const std::string sn = "STALL" + std::to_string(std::random_device{}());
  for (const std::string& url : reachable_stores(dir_)) {
    auto store = tabledb::open_store(url);
    store->replaceTable({sn, 28, "3.0.0", 0, "now", ""}, {{"VER", "\"3.0.0\""}});
    std::thread reader;
    std::promise<void> answered;
    bool during_import = false;
    store->replaceTable(
        {sn, 28, "3.0.0", 0, "now", ""}, units, [&](std::size_t done, std::size_t total) {
          if (done == total || reader.joinable()) {
            return;
          }
          reader = std::thread([&] {
            store->read([&](tabledb::Snapshot& s) { EXPECT_TRUE(s.tableId(sn, 28)); });
            answered.set_value();
          });
          during_import =
              answered.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        });
    ASSERT_TRUE(reader.joinable()) << url;
    reader.join();
    EXPECT_TRUE(during_import) << url;
    store->removeTable(sn, 28);
  }
}

// Waits until another connection of the server at `url` waits for a lock (the removal, held up
// by the import); false after 30 s.
bool someone_waits_for_a_lock(const std::string& url) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  for (int i = 0; i < 1500 && PQstatus(conn.get()) == CONNECTION_OK; ++i) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(conn.get(), "SELECT count(*) FROM pg_locks WHERE NOT granted"), &PQclear);
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK &&
        std::string(PQgetvalue(r.get(), 0, 0)) != "0") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `vlntable db rm` in a process of its own, started while this process imports the same table:
// it waits for the import (as a second import would), then removes the table the import stored.
TEST_F(TableStoreTest, RemovalInAnotherProcessWaitsForTheImport) {
  const auto units = large_table_units();
  const std::string sn = "RM" + std::to_string(std::random_device{}());
  for (const std::string& url : reachable_stores(dir_)) {
    auto store = tabledb::open_store(url);
    store->replaceTable({sn, 28, "3.0.0", 0, "now", ""}, {{"VER", "\"3.0.0\""}});
    pid_t rm = -1;
    store->replaceTable(
        {sn, 28, "3.1.0", 0, "now", ""}, units, [&](std::size_t done, std::size_t total) {
          if (done == total || rm != -1) {
            return;
          }
          const char* argv[] = {ARVCORE_VLNTABLE, "db",       "rm", "--db",
                                url.c_str(),      sn.c_str(), "28", nullptr};
          ASSERT_EQ(posix_spawn(&rm, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
                    0);
          if (url.find("://") != std::string::npos) {
            EXPECT_TRUE(someone_waits_for_a_lock(url));
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // SQLite shows no waiters
          }
        });
    ASSERT_NE(rm, -1) << url;
    int status = 0;
    ASSERT_EQ(waitpid(rm, &status, 0), rm);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << url << " " << status;
    store->read([&](tabledb::Snapshot& s) { EXPECT_FALSE(s.tableId(sn, 28)) << url; });
  }
}

}  // namespace
