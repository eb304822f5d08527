#include "arvcore/tabledb/table_store.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "arvcore/sdk/utils.hpp"
#include "arvcore/tabledb/detail/table_store_common.hpp"
#include "arvcore/value/json.hpp"
#include "arvcore/value/pynum.hpp"

namespace arvcore::tabledb {
namespace {

// A map of plain values up to this size is one unit: one read answers DR, an IC's offsets or
// its step ranges. Larger maps (a step's ComData) are split so that one entry is one row.
constexpr std::size_t kWholeMapLimit = 64;

bool stored_whole(const Value& v) {
  if (!v.is_object() || v.empty()) {
    return true;
  }
  if (v.size() > kWholeMapLimit) {
    return false;
  }
  for (const auto& [k, child] : v.items()) {
    if (child.is_object()) {
      return false;
    }
  }
  return true;
}

// Stored paths join keys with "."; a key's own "." and "\" are written "\." and "\\", so
// that a key such as "1.0" comes back as itself. Keys without them (every key a calibration
// file names by itself) are stored as they are, so older stores read the same.
std::string escape_key(std::string_view key) {
  if (key.find_first_of(".\\") == std::string_view::npos) {
    return std::string(key);
  }
  std::string out;
  for (char c : key) {
    if (c == '.' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The first key of the stored path `rel` and where the rest starts (npos at the last key).
std::pair<std::string, std::size_t> first_key(std::string_view rel) {
  std::string key;
  for (std::size_t i = 0; i < rel.size(); ++i) {
    if (rel[i] == '\\' && i + 1 < rel.size()) {
      key += rel[++i];
    } else if (rel[i] == '.') {
      return {std::move(key), i + 1};
    } else {
      key += rel[i];
    }
  }
  return {std::move(key), std::string_view::npos};
}

void split_into(const Value& v, const std::string& path, const value::JsonStandIn& stand_in,
                std::vector<Unit>& out) {
  if (stand_in && v.is_object()) {
    if (std::optional<Value> instead = stand_in(v)) {
      split_into(*instead, path, {}, out);  // freed once split
      return;
    }
  }
  if (!path.empty() && stored_whole(v)) {
    std::string json = value::dump_json(v, -1);
    json.shrink_to_fit();  // the writer's buffer is far larger than one entry
    out.push_back({path, std::move(json)});
    return;
  }
  for (const auto& [k, child] : v.items()) {
    split_into(child, path.empty() ? escape_key(k) : path + "." + escape_key(k), stand_in, out);
  }
}

// Puts a unit back at its relative path inside `root`, creating the maps on the way.
void place(Value& root, std::string_view rel, Value v) {
  Value* at = &root;
  while (true) {
    auto [key, rest] = first_key(rel);
    if (rest == std::string_view::npos) {
      (*at)[key] = std::move(v);
      return;
    }
    Value& next = (*at)[key];
    if (!next.is_object()) {
      next = Value::object();
    }
    at = &next;
    rel.remove_prefix(rest);
  }
}

// --- store locators -------------------------------------------------------------------

constexpr const char* kAcceptedForms =
    "a SQLite file path, sqlite:///PATH, postgresql://USER:PASSWORD@HOST:PORT/DB (or "
    "postgres://...), or a libpq connection string such as 'host=HOST dbname=DB user=USER'";

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The scheme of "scheme://...", lower case; empty when `url` has none (a path).
std::string scheme_of(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(url[0])) {
    return {};
  }
  std::string scheme;
  for (char c : url.substr(0, end)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
    scheme += lower(c);
  }
  return scheme;
}

// "host=h dbname=d ...": a libpq connection string starts with a keyword and "=".
bool is_keyword_string(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) {
    ++i;
  }
  const std::size_t start = i;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '_')) {
    ++i;
  }
  if (i == start || is_digit(s[start])) {
    return false;
  }
  while (i < s.size() && is_space(s[i])) {
    ++i;
  }
  return i < s.size() && s[i] == '=';
}

// Parameters whose value is a secret or names where one is kept (password, passfile,
// sslpassword, a token).
bool secret_parameter(std::string_view key) {
  std::string k;
  for (char c : key) {
    k += lower(c);
  }
  return k.find("pass") != std::string::npos || k.find("secret") != std::string::npos ||
         k.find("token") != std::string::npos;
}

constexpr const char* kHidden = "***";

// One "key=value" of a libpq connection string, as written (`raw`) and as meant (`value`).
struct KeywordPair {
  std::string key;
  std::string value;
  std::string raw;
};

// The pairs of a libpq connection string; `complete` is false when the text stops making
// sense (a key without "=", an unterminated quote) and the rest was not read.
struct KeywordPairs {
  std::vector<KeywordPair> pairs;
  bool complete = true;
};

KeywordPairs keyword_pairs(std::string_view s) {
  KeywordPairs out;
  std::size_t i = 0;
  auto skip_spaces = [&] {
    while (i < s.size() && is_space(s[i])) {
      ++i;
    }
  };
  while (true) {
    skip_spaces();
    if (i >= s.size()) {
      return out;
    }
    KeywordPair pair;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') {
      pair.key += s[i++];
    }
    skip_spaces();
    if (i >= s.size() || s[i] != '=') {
      out.complete = false;
      return out;
    }
    ++i;
    skip_spaces();
    const std::size_t value_start = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          pair.value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          pair.value += s[i++];
        }
      }
      if (!closed) {
        out.complete = false;
        return out;
      }
    } else {
      while (i < s.size() && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          ++i;
        }
        pair.value += s[i++];
      }
    }
    pair.raw = std::string(s.substr(value_start, i - value_start));
    out.pairs.push_back(std::move(pair));
  }
}

// The parts of a server URL "scheme://[userinfo@]rest". The userinfo runs to the LAST "@":
// a password with an unencoded "@" or "/" is then hidden whole, never shown as a host.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string rest;  // host, port, database and query
};

UrlParts url_parts(std::string_view url) {
  UrlParts p;
  const auto end = url.find("://");
  p.scheme = std::string(url.substr(0, end));
  std::string_view after = url.substr(end + 3);
  if (const auto at = after.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(after.substr(0, at));
    after.remove_prefix(at + 1);
  }
  p.rest = std::string(after);
  return p;
}

std::string render_keywords(std::string_view s) {
  const KeywordPairs parsed = keyword_pairs(s);
  std::string out;
  for (const auto& pair : parsed.pairs) {
    if (!out.empty()) {
      out += ' ';
    }
    out += pair.key + "=" + (secret_parameter(pair.key) ? std::string(kHidden) : pair.raw);
  }
  if (!parsed.complete) {
    out += out.empty() ? "..." : " ...";
  }
  return out;
}

std::string render_url(std::string_view url) {
  const UrlParts p = url_parts(url);
  std::string out = p.scheme + "://";
  if (p.userinfo) {
    const auto colon = p.userinfo->find(':');
    const std::string user = p.userinfo->substr(0, colon);
    if (user.find_first_of("/@") != std::string::npos) {
      out += kHidden;
    } else {
      out += user;
      if (colon != std::string::npos) {
        out += std::string(":") + kHidden;
      }
    }
    out += '@';
  }
  const auto question = p.rest.find('?');
  out += p.rest.substr(0, question);
  if (question == std::string::npos) {
    return out;
  }
  std::string_view query(p.rest);
  query.remove_prefix(question + 1);
  char sep = '?';
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const auto eq = param.find('=');
    out += sep;
    if (eq != std::string_view::npos && secret_parameter(param.substr(0, eq))) {
      out += std::string(param.substr(0, eq + 1)) + kHidden;
    } else {
      out += param;
    }
    sep = '&';
    if (amp == std::string_view::npos) {
      return out;
    }
    query.remove_prefix(amp + 1);
  }
}

// Every secret `locator` holds, as written in it: what must never appear in a message.
std::vector<std::string> secrets_of(std::string_view locator) {
  std::vector<std::string> out;
  const std::string scheme = scheme_of(locator);
  if (scheme.empty()) {
    if (is_keyword_string(locator)) {
      for (auto& pair : keyword_pairs(locator).pairs) {
        if (secret_parameter(pair.key)) {
          out.push_back(pair.raw);
          out.push_back(pair.value);
        }
      }
    }
    return out;
  }
  if (scheme == "sqlite") {
    return out;
  }
  const UrlParts p = url_parts(locator);
  if (p.userinfo) {
    const auto colon = p.userinfo->find(':');
    out.push_back(colon == std::string::npos ? *p.userinfo : p.userinfo->substr(colon + 1));
  }
  if (const auto question = p.rest.find('?'); question != std::string::npos) {
    std::string_view query(p.rest);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && secret_parameter(param.substr(0, eq))) {
        out.emplace_back(param.substr(eq + 1));
      }
      query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
  }
  return out;
}

[[noreturn]] void refuse_locator(const std::string& locator, std::string_view why) {
  throw ValueError(fmt::format("cannot use the table database '{}': {}; a table database is {}",
                               redact_url(locator), why, kAcceptedForms));
}

// A server URL libpq reads as the reader of it does, or a refusal: a "/" or "@" left in the
// user or password would make libpq take a piece of the password for the host (and name it
// in its errors).
void check_postgres_url(const std::string& url) {
  const UrlParts p = url_parts(url);
  if (p.userinfo && p.userinfo->find_first_of("/@") != std::string::npos) {
    refuse_locator(url, "write '@' and '/' in the user, password and parameters as %40 and %2F");
  }
  const std::string without_query = url.substr(0, url.find('?', url.size() - p.rest.size()));
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(without_query.c_str(), &err);
  if (options == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && is_space(why.back())) {
      why.pop_back();
    }
    refuse_locator(url, scrub_secrets(why, url));
  }
  PQconninfoFree(options);
}

void check_keyword_string(const std::string& text) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
  if (options == nullptr) {
    PQfreemem(err);
    // libpq's own text may quote any piece of the string, a password's included.
    refuse_locator(text, "not a valid libpq connection string");
  }
  PQconninfoFree(options);
}

constexpr double kDefaultQueryTimeoutSeconds = 5;

double parse_seconds(const std::string& text, const std::string& what) {
  double v = -1;
  try {
    v = value::parse_float(text);
  } catch (const ValueError&) {
  }
  if (!(v >= 0) || v > 1e9) {
    throw ValueError(fmt::format("{} must be a number of seconds, not '{}'", what, text));
  }
  return v;
}

}  // namespace

double seconds_from_env(const char* name, double fallback) {
  const char* env = std::getenv(name);
  return env == nullptr || *env == '\0' ? fallback : parse_seconds(env, fmt::format("${}", name));
}

double StoreSettings::grace() const {
  return grace_s ? *grace_s : seconds_from_env("ARVCORE_TABLE_DB_GRACE", kDefaultGraceSeconds);
}

double StoreSettings::queryTimeout() const {
  return query_timeout_s
             ? *query_timeout_s
             : seconds_from_env("ARVCORE_TABLE_DB_QUERY_TIMEOUT", kDefaultQueryTimeoutSeconds);
}

StoreSettings take_store_settings(std::string& url) {
  StoreSettings out;
  const auto q = url.find('?');
  if (q == std::string::npos) {
    return out;
  }
  std::string kept;
  std::size_t start = q + 1;
  while (start <= url.size()) {
    const auto amp = std::min(url.find('&', start), url.size());
    const std::string param = url.substr(start, amp - start);
    const auto eq = param.find('=');
    const std::string key = param.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : param.substr(eq + 1);
    if (key == "grace") {
      out.grace_s = parse_seconds(val, "grace");
    } else if (key == "query_timeout") {
      out.query_timeout_s = parse_seconds(val, "query_timeout");
    } else if (!param.empty()) {
      kept += (kept.empty() ? "" : "&") + param;
    }
    start = amp + 1;
  }
  if (out.grace_s || out.query_timeout_s) {  // else the URL stays exactly as given
    url = url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  }
  return out;
}

std::string configured_url() {
  if (const char* env = std::getenv("ARVCORE_TABLE_DB"); env != nullptr && *env != '\0') {
    return env;
  }
  return (std::filesystem::path(Utils::get_files_dir()) / "calibration.db").string();
}

std::string redact_url(const std::string& url) {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) {
    return is_keyword_string(url) ? render_keywords(url) : url;
  }
  return scheme == "sqlite" ? url : render_url(url);
}

std::string scrub_secrets(std::string text, const std::string& locator) {
  for (const auto& secret : secrets_of(locator)) {
    if (secret.empty()) {
      continue;
    }
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string_view(kHidden).size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

std::shared_ptr<TableStore> open_store(const std::string& url) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<TableStore>> stores;
  std::lock_guard lock(mutex);
  if (auto it = stores.find(url); it != stores.end()) {
    if (auto store = it->second.lock()) {
      return store;
    }
  }
  std::shared_ptr<TableStore> store;
  const std::string scheme = scheme_of(url);
  if (scheme == "postgresql" || scheme == "postgres") {
    check_postgres_url(url);
    store = make_postgres_store(url);
  } else if (scheme == "sqlite") {
    // sqlite:///abs/path keeps its leading slash; sqlite://rel/path is relative.
    store = make_sqlite_store(url.substr(std::string_view("sqlite://").size()));
  } else if (!scheme.empty()) {
    refuse_locator(url, fmt::format("'{}://' is not a known kind of store", scheme));
  } else if (is_keyword_string(url)) {
    check_keyword_string(url);
    store = make_postgres_store(url);
  } else if (url.empty()) {
    refuse_locator(url, "no store named");
  } else {
    store = make_sqlite_store(url);
  }
  stores[url] = store;
  return store;
}

std::vector<Unit> split_table(const Value& table, const value::JsonStandIn& stand_in) {
  std::vector<Unit> out;
  if (!table.is_object()) {
    throw TypeError("a calibration table must be a map");
  }
  split_into(table, "", stand_in, out);
  return out;
}

namespace {

// Dots between digits a requested path may hold as parts of keys, at most.
constexpr std::size_t kMostOwnDots = 4;

// The value at the "."-joined key path `rest` inside `v`. A key may hold a "." itself: when
// the text up to the next "." names no entry, the key runs on to the following one.
std::optional<Value> walk(Value v, std::string_view rest) {
  while (true) {
    if (!v.is_object()) {
      return std::nullopt;
    }
    auto it = v.end();
    std::size_t end = 0;
    while (true) {
      end = rest.find('.', end);
      it = v.find(std::string(rest.substr(0, end)));
      if (it != v.end() || end == std::string_view::npos) {
        break;
      }
      ++end;
    }
    if (it == v.end()) {
      return std::nullopt;
    }
    Value inner = std::move(*it);
    v = std::move(inner);
    if (end == std::string_view::npos) {
      return v;
    }
    rest.remove_prefix(end + 1);
  }
}

Value assemble(std::vector<Unit> units) {
  Value out = Value::object();
  for (auto& u : units) {
    place(out, u.path, value::parse_json(u.json));
  }
  return out;
}

}  // namespace

// `path` joins keys with "." as requests do, so a key holding a "." is not told from two keys
// by the path alone. The path is looked up as stored first (every key without a "." of its
// own); then a "." between two digits is also read as a key's own, as in a channel key "1.0",
// a step "COM_1.5" or a phase "22.5" - at most one lookup more for an ordinary missing entry.
std::optional<Value> resolve(Snapshot& snapshot, std::int64_t id, const std::string& path) {
  if (auto exact = snapshot.unit(id, path)) {
    return value::parse_json(*exact);
  }
  // A stored ancestor holds the value inside it (DR.TX lives in the unit DR).
  for (auto dot = path.rfind('.'); dot != std::string::npos && dot > 0;
       dot = path.rfind('.', dot - 1)) {
    if (auto outer = snapshot.unit(id, path.substr(0, dot))) {
      return walk(value::parse_json(*outer), std::string_view(path).substr(dot + 1));
    }
  }
  // A split map: put it back together from the units below it.
  if (auto below = snapshot.unitsUnder(id, path); !below.empty()) {
    return assemble(std::move(below));
  }
  std::vector<std::size_t> own;  // dots that may be a key's own, the last few
  for (std::size_t i = path.size(); i-- > 1 && own.size() < kMostOwnDots;) {
    if (path[i] == '.' && i + 1 < path.size() && is_digit(path[i - 1]) && is_digit(path[i + 1])) {
      own.push_back(i);
    }
  }
  const bool backslash = path.find('\\') != std::string::npos;
  for (unsigned mask = backslash ? 0 : 1; mask < (1u << own.size()); ++mask) {
    std::string stored;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const auto at = std::find(own.begin(), own.end(), i);
      if (path[i] == '\\' || (at != own.end() && (mask >> (at - own.begin())) & 1u)) {
        stored += '\\';
      }
      stored += path[i];
    }
    if (auto exact = snapshot.unit(id, stored)) {
      return value::parse_json(*exact);
    }
  }
  return std::nullopt;
}

Value assemble_table(Snapshot& snapshot, std::int64_t id) {
  return assemble(snapshot.unitsUnder(id, ""));
}

}  // namespace arvcore::tabledb
