// Store locators: which back end a locator names, the module's own settings it carries, and
// how messages show it.
//
// A locator is mostly typed by a person, and a mistyped server URL holds a password. So a
// text is taken for a SQLite file only when nothing in it could be a server's credentials,
// and a refused locator is shown nowhere, not even in part: it is never opened, never
// created as a file, and its refusal names the accepted forms instead of it.

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arvcore/sdk/utils.hpp"
#include "arvcore/tabledb/detail/table_store_common.hpp"
#include "arvcore/tabledb/table_store.hpp"
#include "arvcore/value/pynum.hpp"

namespace arvcore::tabledb {
namespace {

constexpr const char* kAcceptedForms =
    "a SQLite file path, sqlite:///PATH, postgresql://USER:PASSWORD@HOST:PORT/DB (or "
    "postgres://...), or a libpq connection string such as 'host=HOST dbname=DB user=USER'";

constexpr const char* kHidden = "***";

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

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool has_control(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// The scheme of "scheme://...", lower case; empty when `url` has none (a path).
std::string scheme_of(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(url[0])) {
    return {};
  }
  std::string scheme;
  for (char c : url.substr(0, end)) {
    if (!is_scheme_char(c)) {
      return {};
    }
    scheme += lower(c);
  }
  return scheme;
}

// "NAME:" at the start, as a scheme is written ("postgres:u:pw@h" lacks only its "//").
bool scheme_like_start(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) {
    return false;
  }
  for (char c : s) {
    if (c == ':') {
      return true;
    }
    if (!is_scheme_char(c)) {
      return false;
    }
  }
  return false;
}

// A text that may carry a server's credentials: a URL, or "user:password@host".
bool credentials_like(std::string_view s) {
  if (s.find("://") != std::string_view::npos) {
    return true;
  }
  const auto at = s.rfind('@');
  return at != std::string_view::npos && s.substr(0, at).find(':') != std::string_view::npos;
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

// A quoted value from its opening quote at `i`; false when the quote is not closed.
bool quoted_value(std::string_view s, std::size_t& i, std::string& value) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      value += s[++i];
    } else if (s[i] == '\'') {
      ++i;
      return true;
    } else {
      value += s[i];
    }
  }
  return false;
}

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
      if (!quoted_value(s, i, pair.value)) {
        out.complete = false;
        return out;
      }
    } else {
      for (; i < s.size() && !is_space(s[i]); ++i) {
        i += s[i] == '\\' && i + 1 < s.size() ? 1 : 0;
        pair.value += s[i];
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

// Calls `fn(key, value)` for each "key=value" of the query of `rest` (after its "?").
template <class Fn>
void for_each_parameter(std::string_view rest, Fn&& fn) {
  const auto question = rest.find('?');
  if (question == std::string_view::npos) {
    return;
  }
  std::string_view query = rest.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const auto eq = param.find('=');
    fn(param.substr(0, eq),
       eq == std::string_view::npos ? std::optional<std::string_view>() : param.substr(eq + 1));
    if (amp == std::string_view::npos) {
      return;
    }
    query.remove_prefix(amp + 1);
  }
}

std::string render_keywords(std::string_view s) {
  std::string out;
  for (const auto& pair : keyword_pairs(s).pairs) {
    if (!out.empty()) {
      out += ' ';
    }
    out += pair.key + "=" + (secret_parameter(pair.key) ? std::string(kHidden) : pair.raw);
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
  out += p.rest.substr(0, p.rest.find('?'));
  char sep = '?';
  for_each_parameter(p.rest, [&](std::string_view key, std::optional<std::string_view> value) {
    out += sep;
    out += key;
    if (value) {
      out += '=';
      out += secret_parameter(key) ? std::string_view(kHidden) : *value;
    }
    sep = '&';
  });
  return out;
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
  for_each_parameter(p.rest, [&](std::string_view key, std::optional<std::string_view> value) {
    if (value && secret_parameter(key)) {
      out.emplace_back(*value);
    }
  });
  return out;
}

[[noreturn]] void refuse_locator(std::string_view why) {
  throw ValueError(fmt::format("cannot use the table database '{}': {}; a table database is {}",
                               kHidden, why, kAcceptedForms));
}

// --- the module's own settings --------------------------------------------------------

constexpr double kDefaultQueryTimeoutSeconds = 5;
constexpr double kDefaultConnectTimeoutSeconds = 5;
constexpr double kMostSeconds = 1e9;

// A number of seconds: above 0 for a timeout (0 would wait for ever, or fail at once), at
// least 0 for a grace period. A refusal quotes `text` when `quote` is set.
double parse_seconds(const std::string& text, const std::string& what, bool may_be_zero,
                     bool quote) {
  double v = -1;
  try {
    v = value::parse_float(text);
  } catch (const ValueError&) {
  }
  if (!(may_be_zero ? v >= 0 : v > 0) || v > kMostSeconds) {
    throw ValueError(fmt::format("{} must be a number of seconds {}{}", what,
                                 may_be_zero ? "of at least 0" : "above 0",
                                 quote ? fmt::format(", not '{}'", text) : std::string()));
  }
  return v;
}

std::optional<double> seconds_from_env(const char* name, bool may_be_zero) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') {
    return std::nullopt;
  }
  return parse_seconds(env, fmt::format("${}", name), may_be_zero, /*quote=*/true);
}

struct SettingKey {
  std::string_view key;
  std::optional<double> StoreSettings::*slot;
  bool may_be_zero;
};

constexpr SettingKey kSettingKeys[] = {
    {"grace", &StoreSettings::grace_s, true},
    {"query_timeout", &StoreSettings::query_timeout_s, false},
    {"connect_timeout", &StoreSettings::connect_timeout_s, false},
};

// Stores `value` when `key` is one of the module's own; false for another key. A value in a
// locator is not quoted when refused: it is a piece of the locator.
bool take_setting(StoreSettings& out, std::string_view key, const std::string& value) {
  for (const auto& s : kSettingKeys) {
    if (key == s.key) {
      out.*s.slot = parse_seconds(value, fmt::format("{} in the table database locator", key),
                                  s.may_be_zero, /*quote=*/false);
      return true;
    }
  }
  return false;
}

// Takes the module's own "key=value" pairs out of a libpq connection string.
StoreSettings take_keyword_settings(std::string& text) {
  StoreSettings out;
  const KeywordPairs parsed = keyword_pairs(text);
  if (!parsed.complete) {
    return out;  // refused whole by libpq's reading
  }
  std::string kept;
  bool taken = false;
  for (const auto& pair : parsed.pairs) {
    if (take_setting(out, pair.key, pair.value)) {
      taken = true;
    } else {
      kept += (kept.empty() ? "" : " ") + pair.key + "=" + pair.raw;
    }
  }
  if (taken) {
    text = kept;
  }
  return out;
}

// --- the accepted forms ----------------------------------------------------------------

// libpq's complaint about a URL with the pieces of it that it quotes ("invalid port number:
// "x"") hidden: any of them may hold a secret.
std::string unquoted(const std::string& why) {
  std::string out;
  bool inside = false;
  for (char c : why) {
    if (c == '"') {
      out += inside ? "***\"" : "\"";
      inside = !inside;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

// What libpq reads from `conninfo`, or a refusal.
void check_libpq_reading(const std::string& conninfo, bool url) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    const std::string why = err != nullptr ? trimmed(err) : "out of memory";
    PQfreemem(err);
    refuse_locator(url ? unquoted(why) : "not a valid libpq connection string");
  }
  bool nested = false;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    nested =
        nested || (o->val != nullptr && !secret_parameter(o->keyword) && credentials_like(o->val));
  }
  PQconninfoFree(options);
  if (nested) {
    // A database or host named "postgresql://u:pw@h/db" would be quoted by every error.
    refuse_locator("a value in it is itself a server locator; give that locator instead");
  }
}

StoreLocator server_url(std::string text) {
  StoreLocator out{true, std::move(text), {}};
  out.settings = take_store_settings(out.target);
  // A "/" or "@" left in the user or password makes libpq take a piece of the password for
  // the host (and name it in its errors).
  const UrlParts p = url_parts(out.target);
  if (p.userinfo && p.userinfo->find_first_of("/@") != std::string::npos) {
    refuse_locator("write '@' and '/' in the user, password and parameters as %40 and %2F");
  }
  check_libpq_reading(out.target, /*url=*/true);
  return out;
}

StoreLocator keyword_string(std::string text) {
  StoreLocator out{true, std::move(text), {}};
  out.settings = take_keyword_settings(out.target);
  if (trimmed(out.target).empty()) {
    refuse_locator("no server named");
  }
  check_libpq_reading(out.target, /*url=*/false);
  return out;
}

// A SQLite file, from a plain path or the path after "sqlite://".
StoreLocator sqlite_file(std::string path, bool explicit_form) {
  StoreLocator out{false, std::move(path), {}};
  out.settings = take_store_settings(out.target);
  if (out.settings.query_timeout_s || out.settings.connect_timeout_s ||
      out.target.find('?') != std::string::npos) {
    refuse_locator("a SQLite locator takes no parameters but grace=SECONDS");
  }
  if (out.target.empty()) {
    refuse_locator("no store named");
  }
  // A server's place ("u@h/db") where a relative path begins, or "NAME:" where a plain one
  // does, is a server locator mistyped; a file so named is written "./NAME" or absolute.
  const std::string_view first = std::string_view(out.target).substr(0, out.target.find('/'));
  if (first.find('@') != std::string_view::npos ||
      (!explicit_form && scheme_like_start(out.target))) {
    refuse_locator(
        "it may be a mistyped server URL; write a SQLite file whose path begins 'NAME@' or "
        "'NAME:' as ./PATH or by its absolute path");
  }
  if (credentials_like(out.target)) {
    refuse_locator("it holds what reads as a server's user:password@host or URL");
  }
  return out;
}

}  // namespace

double StoreSettings::grace() const {
  return grace_s ? *grace_s
                 : seconds_from_env("ARVCORE_TABLE_DB_GRACE", true).value_or(kDefaultGraceSeconds);
}

double StoreSettings::queryTimeout() const {
  return query_timeout_s ? *query_timeout_s
                         : seconds_from_env("ARVCORE_TABLE_DB_QUERY_TIMEOUT", false)
                               .value_or(kDefaultQueryTimeoutSeconds);
}

double StoreSettings::connectTimeout() const {
  if (connect_timeout_s) {
    return *connect_timeout_s;
  }
  if (auto own = seconds_from_env("ARVCORE_TABLE_DB_CONNECT_TIMEOUT", false)) {
    return *own;
  }
  return seconds_from_env("PGCONNECT_TIMEOUT", false).value_or(kDefaultConnectTimeoutSeconds);
}

StoreSettings take_store_settings(std::string& url) {
  StoreSettings out;
  const auto q = url.find('?');
  if (q == std::string::npos) {
    return out;
  }
  std::string kept;
  bool taken = false;
  for_each_parameter(url, [&](std::string_view key, std::optional<std::string_view> value) {
    if (take_setting(out, key, std::string(value.value_or("")))) {
      taken = true;
    } else if (!key.empty() || value) {
      kept += std::string(kept.empty() ? "" : "&") + std::string(key) +
              (value ? "=" + std::string(*value) : "");
    }
  });
  if (taken) {  // else the URL stays exactly as given
    url = url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  }
  return out;
}

StoreLocator read_locator(const std::string& locator) {
  std::string text = trimmed(locator);
  if (text.empty()) {
    refuse_locator("no store named");
  }
  if (has_control(text)) {
    refuse_locator("a locator holds no control characters");
  }
  const std::string scheme = scheme_of(text);
  if (scheme == "postgresql" || scheme == "postgres") {
    return server_url(std::move(text));
  }
  if (scheme == "sqlite") {
    // sqlite:///abs/path keeps its leading slash; sqlite://rel/path is relative.
    return sqlite_file(text.substr(std::string_view("sqlite://").size()), true);
  }
  if (!scheme.empty()) {
    refuse_locator("not a known kind of store");
  }
  if (is_keyword_string(text)) {
    return keyword_string(std::move(text));
  }
  return sqlite_file(std::move(text), false);
}

std::string configured_url() {
  if (const char* env = std::getenv("ARVCORE_TABLE_DB"); env != nullptr && *env != '\0') {
    return env;
  }
  return (std::filesystem::path(Utils::get_files_dir()) / "calibration.db").string();
}

std::string redact_url(const std::string& url) {
  try {
    read_locator(url);
  } catch (const ValueError&) {
    return kHidden;
  }
  const std::string text = trimmed(url);
  const std::string scheme = scheme_of(text);
  if (scheme.empty()) {
    return is_keyword_string(text) ? render_keywords(text) : text;
  }
  return scheme == "sqlite" ? text : render_url(text);
}

std::string scrub_secrets(std::string text, const std::string& locator) {
  for (const auto& secret : secrets_of(trimmed(locator))) {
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

}  // namespace arvcore::tabledb
