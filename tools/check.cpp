/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The checker core: loading a settings text as the service loads it, with
 * the syntax errors a person can act on, and the helpers of the service
 * checks. */
#include "tamberlo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "check_internal.h"
#include "internal.h"

namespace tbcheck {

// Checks a settings text and gathers what it finds as diagnostics with a path, a message and a
// hint. check_text parses the text with jansson; a failure becomes one syntax error and ends the
// check, while repeated keys are located by a second scan of the raw text. The parsed settings
// then go to the checks of the chosen service, which share the helpers here for paths, kinds,
// hints and near names. Findings writes straight into the caller's Outcome, and an error also
// clears its accepted flag.
const char *service_name(Service service) noexcept {
  switch (service) {
  case Service::kNetrecv:
    return "netrecv";
  case Service::kNetsend:
    return "netsend";
  case Service::kNetclock:
    return "netclock";
  case Service::kUnknown:
    break;
  }
  return "unknown";
}

// Compares with case, through service_name, so the two directions cannot disagree. A new service
// needs an entry in kAll as well as a case in service_name; a name without a match gives kUnknown.
Service service_from_name(const char *name) noexcept {
  static constexpr Service kAll[] = {Service::kNetrecv, Service::kNetsend, Service::kNetclock};
  for (Service s : kAll)
    if (std::strcmp(name, service_name(s)) == 0)
      return s;
  return Service::kUnknown;
}

size_t Outcome::count(Severity severity) const noexcept {
  return static_cast<size_t>(
      std::count_if(diagnostics.begin(), diagnostics.end(),
                    [severity](const Diagnostic &d) { return d.severity == severity; }));
}

/* ---- paths ---------------------------------------------------------------- */

std::string quoted(const char *text) {
  // A null text gives an empty pair of quotes. Quotes and backslashes gain a backslash, so a"b
  // comes out as "a\"b".
  std::string out = "\"";
  for (const char *p = text ? text : ""; *p; ++p) {
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  out += '"';
  return out;
}

namespace {

// Decides whether a key can stand bare in a path. An empty key, or one with a dot or a space,
// cannot, because it would blur where one path step ends.
bool is_plain_key(const char *key) noexcept {
  if (!*key)
    return false;
  for (const char *p = key; *p; ++p)
    if (!g_ascii_isalnum(*p) && *p != '-' && *p != '_')
      return false;
  return true;
}

} // namespace

// An empty parent is the top level and adds no dot. Under Output, the key Port gives Output.Port,
// while a.b gives Output."a.b".
std::string member_path(const std::string &parent, const char *key) {
  std::string name = is_plain_key(key) ? std::string(key) : quoted(key);
  return parent.empty() ? name : parent + "." + name;
}

// Shows both position and name, as in Sources[0] "main"; the index counts from 0.
std::string entry_path(const char *collection, size_t index, const char *name) {
  return std::string(collection) + "[" + std::to_string(index) + "] " + quoted(name);
}

std::string index_path(const std::string &parent, size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// Builds the path at the first call and caches it, so a check that finds nothing builds no
// strings. A parent is asked for its own path in turn, and has to be alive at that first call. The
// returned reference is to the cached string.
const std::string &Where::str() const {
  if (!ready_) {
    if (parent_)
      path_ = member_path(parent_->str(), key_);
    else
      path_ = entry_path(collection_, index_, name_);
    ready_ = true;
  }
  return path_;
}

// Compares the whole path, so a Sources object nested deeper does not count as a collection of
// named entries.
bool holds_named_entries(Service service, const std::string &path) noexcept {
  return service == Service::kNetrecv && (path == "Sources" || path == "Clocks");
}

/* ---- kinds and hints ---------------------------------------------------------- */

bool is_kind(const json_t *value, Kind kind) noexcept {
  // jansson's type tests are false for a null pointer, so an absent value is of no kind. kReal
  // refuses an integer: 5 does not pass, 5.0 does.
  switch (kind) {
  case Kind::kAny:
    return value != nullptr;
  case Kind::kString:
    return json_is_string(value);
  case Kind::kInteger:
    return json_is_integer(value);
  case Kind::kReal:
    return json_is_real(value);
  case Kind::kBool:
    return json_is_boolean(value);
  case Kind::kObject:
    return json_is_object(value);
  case Kind::kArray:
    return json_is_array(value);
  }
  return false;
}

const char *kind_of(const json_t *value) noexcept {
  // An absent value is "missing"; a JSON null that is present reads "null".
  if (!value)
    return "missing";
  switch (json_typeof(value)) {
  case JSON_OBJECT:
    return "an object";
  case JSON_ARRAY:
    return "an array";
  case JSON_STRING:
    return "a string";
  case JSON_INTEGER:
    return "an integer";
  case JSON_REAL:
    return "a real number";
  case JSON_TRUE:
  case JSON_FALSE:
    return "true or false";
  case JSON_NULL:
    break;
  }
  return "null";
}

const char *kind_name(Kind kind) noexcept {
  switch (kind) {
  case Kind::kString:
    return "a string";
  case Kind::kInteger:
    return "an integer";
  case Kind::kReal:
    return "a real number";
  case Kind::kBool:
    return "true or false";
  case Kind::kObject:
    return "an object";
  case Kind::kArray:
    return "an array";
  case Kind::kAny:
    break;
  }
  return "a value";
}

namespace {

/* A string that is a JSON number as a whole ("-3", "5004", "1.5e3"). */
bool is_number_text(const char *text, bool integer_only) noexcept {
  // JSON_DECODE_ANY lets a bare number be a whole document. Text that does not parse gives a null
  // pointer, for which both tests are false.
  tb::JsonPtr number(json_loads(text, JSON_DECODE_ANY, nullptr));
  return integer_only ? json_is_integer(number.get()) : json_is_number(number.get());
}

} // namespace

std::string type_hint(const char *key, const json_t *value, Kind kind) {
  const std::string base = std::string(key) + " is " + kind_name(kind);
  // Returns before the value is looked at, so key material cannot end up in a hint.
  if (std::strcmp(key, "SRTPKey") == 0)
    return base;
  const char *text = json_string_value(value);
  char buffer[64];
  switch (kind) {
  case Kind::kReal:
    // An integer 5 where a real is wanted leads to "write 5.0".
    if (json_is_integer(value)) {
      g_snprintf(buffer, sizeof buffer, "%" JSON_INTEGER_FORMAT ".0", json_integer_value(value));
      return std::string("write ") + buffer + ": " + base;
    }
    if (text && std::strlen(text) < 32 && is_number_text(text, false)) {
      // A text that already has a point or an exponent is a JSON real as it stands: "3" becomes
      // 3.0, but "1e3" stays 1e3. Texts of 32 characters or more get the plain hint.
      const bool has_point = std::strpbrk(text, ".eE") != nullptr;
      return std::string("write ") + text + (has_point ? "" : ".0") + " without quotes: " + base;
    }
    break;
  case Kind::kInteger:
    if (text && std::strlen(text) < 32 && is_number_text(text, true))
      return std::string("write ") + text + " without quotes: " + base;
    // Offers the integer only when nothing is lost by the conversion: 5004.0 gives 5004, while 1.5
    // falls through to the plain hint.
    if (json_is_real(value) && json_real_value(value) == static_cast<double>(static_cast<long long>(
                                                             json_real_value(value)))) {
      g_snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(json_real_value(value)));
      return std::string("write ") + buffer + ": " + base;
    }
    break;
  case Kind::kBool:
    if (text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "false") == 0))
      return std::string("write ") + text + " without quotes: " + base;
    // 0 and 1 are the integers with an obvious boolean meaning; 2 gets the plain hint.
    if (json_is_integer(value) &&
        (json_integer_value(value) == 0 || json_integer_value(value) == 1))
      return std::string("write ") + (json_integer_value(value) ? "true" : "false") + ": " + base;
    break;
  case Kind::kString:
    if (json_is_number(value)) {
      // Dumping the value keeps jansson's own spelling of the number; if the dump fails, the plain
      // hint is returned.
      tb::JsonText number(json_dumps(value, JSON_ENCODE_ANY));
      if (number)
        return std::string("write \"") + number.get() + "\" in quotes: " + base;
    }
    break;
  case Kind::kObject:
  case Kind::kArray:
  case Kind::kAny:
    break;
  }
  return base;
}

/* ---- known keys ------------------------------------------------------------ */

bool KeySet::contains(const char *key) const noexcept {
  // Case matters here but not in edit_distance: "port" is unknown where "Port" is listed, and then
  // gets "Port" as its suggestion.
  for (size_t i = 0; i < size; ++i)
    if (std::strcmp(keys[i], key) == 0)
      return true;
  return false;
}

namespace {

/* Optimal string alignment distance, ignoring ASCII case: a swapped pair
 * ("Mutlicast") counts as one edit. Bounded texts only. */
size_t edit_distance(const char *a, const char *b) {
  // Cell (i, j) holds the distance between the first i letters of a and the first j of b. The
  // table is one flat vector of (n + 1) * (m + 1) cells, filled row by row, so the cells that each
  // step reads are ready.
  const size_t n = std::strlen(a), m = std::strlen(b);
  std::vector<size_t> d((n + 1) * (m + 1));
  auto at = [m, &d](size_t i, size_t j) -> size_t & { return d[i * (m + 1) + j]; };
  // Turning i letters into an empty text takes i deletions; the first row holds the insertions
  // likewise.
  for (size_t i = 0; i <= n; ++i)
    at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j)
    at(0, j) = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const bool same = g_ascii_tolower(a[i - 1]) == g_ascii_tolower(b[j - 1]);
      // The cheapest of deleting a letter, inserting one, or replacing one, which is free when the
      // letters match.
      size_t best =
          std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      // The last two letters are the same pair swapped. For "Mutlicast" and "Multicast" this
      // applies at i = j = 4, where cell (2, 2) is 0, so the swap costs 1 instead of two
      // replacements.
      if (i > 1 && j > 1 && g_ascii_tolower(a[i - 1]) == g_ascii_tolower(b[j - 2]) &&
          g_ascii_tolower(a[i - 2]) == g_ascii_tolower(b[j - 1]))
        best = std::min(best, at(i - 2, j - 2) + 1);
      at(i, j) = best;
    }
  }
  return at(n, m);
}

/* Close enough to be a slip: one edit in a short name, up to a third of
 * the letters in a longer one. */
const char *closest(const char *name, const char *const *candidates, size_t n) {
  const size_t length = std::strlen(name);
  // Bounds the table to 65 by 65 cells; longer candidates are passed over below for the same
  // reason.
  if (length > 64)
    return nullptr;
  const char *best = nullptr;
  size_t best_distance = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t other = std::strlen(candidates[i]);
    // A name is not offered as a correction of itself. One that differs in case alone has distance
    // 0 and is offered.
    if (other > 64 || std::strcmp(name, candidates[i]) == 0)
      continue;
    // The shorter name sets the limit: 4 letters allow 4 / 3 = 1 edit, 9 letters allow 3, and 2
    // letters still allow 1.
    const size_t limit = std::max<size_t>(1, std::min(length, other) / 3);
    const size_t distance = edit_distance(name, candidates[i]);
    // The strict comparison keeps the earlier candidate when two are equally near.
    if (distance <= limit && (!best || distance < best_distance)) {
      best = candidates[i];
      best_distance = distance;
    }
  }
  return best;
}

} // namespace

const char *KeySet::nearest(const char *key) const noexcept { return closest(key, keys, size); }

std::string member_names(const json_t *object, size_t limit) {
  std::string out;
  size_t count = 0;
  const char *key;
  json_t *value;
  // The macro takes a non-const object, hence the cast; the loop changes nothing.
  json_object_foreach(const_cast<json_t *>(object), key, value) {
    // Reached when one more member exists than may be shown: members a, b and c with a limit of 2
    // give "a", "b", ... and an object with just two gets no dots.
    if (count == limit) {
      out += ", ...";
      break;
    }
    out += (count++ ? ", " : "") + quoted(key);
  }
  return out.empty() ? "none" : out;
}

// The result points at a key held by the object, so it must not outlive that member.
const char *nearest_member(const json_t *object, const char *name) noexcept {
  std::vector<const char *> names;
  const char *key;
  json_t *value;
  /* Enough for any real file: a huge object gets no suggestion rather than
   * a search that, once per source, would cost more than the reading. */
  if (json_object_size(object) > 64)
    return nullptr;
  json_object_foreach(const_cast<json_t *>(object), key, value) { names.push_back(key); }
  return closest(name, names.data(), names.size());
}

/* ---- reader checks ----------------------------------------------------- */

bool member_fault(const json_t *object, const char *key, Kind kind, bool required,
                  const Where &path, const json_t *defaults, Located *ret) {
  // An absent optional member is no fault, but one present as JSON null is, unless kind is kAny.
  // When the result is false, ret is left untouched.
  const json_t *value = json_object_get(object, key);
  if (!value && !required)
    return false;
  if (value && is_kind(value, kind))
    return false;
  ret->found = true;
  ret->path = path / key;
  // Compares pointers, not contents: the value counts as coming from the defaults when both
  // objects hold the very same json_t. An equal value written out in the object itself does not.
  ret->from_defaults = value && defaults && json_object_get(defaults, key) == value;
  ret->hint =
      value ? type_hint(key, value, kind) : std::string(key) + " is required: " + kind_name(kind);
  return true;
}

/* ---- findings ------------------------------------------------------------- */

Diagnostic &Findings::error(std::string path, std::string message, std::string hint) {
  // Clears accepted, which a warning leaves as it is. The caller uses the returned reference at
  // once to set line and column.
  Diagnostic d;
  d.severity = Severity::kError;
  d.path = std::move(path);
  d.message = std::move(message);
  d.hint = std::move(hint);
  outcome_.diagnostics.push_back(std::move(d));
  outcome_.accepted = false;
  return outcome_.diagnostics.back();
}

Diagnostic &Findings::warning(std::string path, std::string message, std::string hint) {
  Diagnostic d;
  d.severity = Severity::kWarning;
  d.path = std::move(path);
  d.message = std::move(message);
  d.hint = std::move(hint);
  outcome_.diagnostics.push_back(std::move(d));
  return outcome_.diagnostics.back();
}

bool Findings::has_error_at(const std::string &path) const noexcept {
  return std::any_of(outcome_.diagnostics.begin(), outcome_.diagnostics.end(),
                     [&path](const Diagnostic &d) {
                       // Errors marked as lying in the defaults do not count, nor do warnings, and
                       // the path has to match as a whole.
                       return d.severity == Severity::kError && !d.in_defaults && d.path == path;
                     });
}

void Findings::defaults_warning(std::string path, std::string message, std::string hint) {
  // The set remembers each pair of path and message, so defaults that are checked again for
  // another entry do not repeat a warning. The pair is copied here, before both strings are moved
  // from below.
  if (!reported_.emplace(path, message).second)
    return;
  warning(std::move(path), std::move(message), std::move(hint)).in_defaults = true;
}

void Findings::unknown_keys(const json_t *object, const Where &where, KeySet known,
                            bool in_defaults, bool secret) {
  // A value of another kind has no keys to check.
  if (!json_is_object(object))
    return;
  const char *key;
  json_t *value;
  json_object_foreach(const_cast<json_t *>(object), key, value) {
    if (known.contains(key))
      continue;
    // Asked for only once an unknown key has turned up, so the path of a clean object is not
    // built. It also has to be taken before the local string below hides the parameter where.
    const std::string &path = where.str();
    const char *nearest = known.nearest(key);
    std::string message, where = path.empty() ? "at the top level" : "in " + path;
    std::string value_path;
    // A near match to a known key is taken as a misspelling and is shown, even in a secret object.
    if (secret && !nearest) {
      /* A name that resembles no known key may be pasted key material. */
      message = "unknown key " + where + " (its name is not shown: it may be key material)";
      value_path = path + ".(not shown)";
    } else {
      message = "unknown key " + quoted(key) + " " + where;
      if (nearest)
        message += " (did you mean " + quoted(nearest) + "?)";
      value_path = member_path(path, key);
    }
    if (in_defaults) {
      defaults_warning(value_path, message);
      outcome_.diagnostics.back().names_path = true;
    } else {
      warning(value_path, message).names_path = true;
    }
  }
}

/* ---- loading ------------------------------------------------------------------ */

namespace {

constexpr unsigned char kBom[] = {0xef, 0xbb, 0xbf};

/* Line and column (1-based, the column in characters, as jansson counts)
 * of a byte offset. */
void position_of(const char *data, size_t offset, int *ret_line, int *ret_column) noexcept {
  int line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (data[i] == '\n') {
      ++line;
      // UTF-8 continuation bytes, 10xxxxxx, do not advance the column, so a two-byte letter counts
      // as one character.
      column = 1;
    } else if ((static_cast<unsigned char>(data[i]) & 0xc0) != 0x80) {
      ++column;
    }
  }
  *ret_line = line;
  *ret_column = column;
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void report_syntax_error(const char *data, size_t size, const json_error_t &error,
                         Findings &findings) {
  tb::GCharPtr reason(tb::load_error_reason(error));
  tb::GCharPtr service_text(tb::load_error_text(error));
  // The number of bytes jansson had consumed. With no usable position it is 0, which turns off the
  // search for a trailing comma.
  const size_t end = error.position > 0 ? static_cast<size_t>(error.position) : 0;

  // Tested first because the parse already fails at the mark, and jansson's own message would not
  // name it.
  if (size >= sizeof kBom && std::memcmp(data, kBom, sizeof kBom) == 0 && error.line == 1 &&
      error.column <= 1) {
    Diagnostic &d = findings.error("", "UTF-8 byte-order mark at the start of the file",
                                   std::string("the service refuses it (\"") + service_text.get() +
                                       "\"): save the file as UTF-8 without a byte-order mark");
    d.line = 1;
    d.column = 1;
    return;
  }

  /* jansson stops at the token after the comma: point at the comma. */
  if (end >= 1 && end <= size && (data[end - 1] == '}' || data[end - 1] == ']')) {
    // Steps back from the bracket over white space. For "[1, ]" end is 5; i goes from 4 to 3, byte
    // 2 is the comma, and the finding points at column 3.
    size_t i = end - 1;
    while (i > 0 && is_space(data[i - 1]))
      --i;
    if (i > 0 && data[i - 1] == ',') {
      const bool object = data[end - 1] == '}';
      Diagnostic &d =
          findings.error("", std::string("trailing comma before '") + data[end - 1] + "'",
                         std::string("JSON allows no comma after the last ") +
                             (object ? "member of an object" : "element of an array") +
                             "; the service refuses the file (\"" + service_text.get() + "\")");
      position_of(data, i - 1, &d.line, &d.column);
      return;
    }
  }

  Diagnostic &d = findings.error("", reason.get());
  // Without a line from jansson the finding keeps its default position.
  if (error.line > 0) {
    d.line = error.line;
    d.column = error.column;
  }
}

/* Finds every key given twice in one object, with its path. Runs only on
 * a text that jansson parsed, and only after jansson found a repeat. */
class RepeatScanner {
public:
  RepeatScanner(const char *data, size_t size, Service service, Findings &findings) noexcept
      : begin_(data), p_(data), end_(data + size), service_(service), findings_(findings) {}

  // The empty path stands for the top level, as in member_path.
  void run() {
    skip_space();
    value("");
  }

private:
  // Skipping may reach end_, so callers test p_ again before they read it.
  void skip_space() noexcept {
    while (p_ < end_ && is_space(*p_))
      ++p_;
  }

  /* Past a string token; its decoded text. */
  std::string string_token() {
    const char *start = p_++;
    bool escaped = false;
    while (p_ < end_ && *p_ != '"') {
      // The byte after a backslash is passed over too, so an escaped quote does not end the token.
      if (*p_ == '\\') {
        escaped = true;
        ++p_;
      }
      ++p_;
    }
    if (p_ < end_)
      ++p_;
    // Takes off the two quotes: a token of 4 bytes, "ab", has 2 letters.
    if (!escaped)
      return std::string(start + 1, static_cast<size_t>(p_ - start - 2));
    tb::JsonPtr text(json_loadb(start, static_cast<size_t>(p_ - start), JSON_DECODE_ANY, nullptr));
    return json_string_value(text.get()) ? json_string_value(text.get()) : "";
  }

  // Leaves p_ just past the value. Objects and arrays recurse, to a depth that jansson's parser
  // has already limited for this text.
  void value(const std::string &path) {
    if (p_ >= end_)
      return;
    if (*p_ == '{') {
      object(path);
    } else if (*p_ == '[') {
      ++p_;
      for (size_t index = 0;; ++index) {
        skip_space();
        if (p_ >= end_ || *p_ == ']')
          break;
        value(index_path(path, index));
        skip_space();
        if (p_ < end_ && *p_ == ',')
          ++p_;
      }
      if (p_ < end_)
        ++p_;
    } else if (*p_ == '"') {
      (void)string_token();
    } else {
      // Numbers, true, false and null need no decoding: they end at white space, a comma or a
      // closing bracket.
      while (p_ < end_ && !is_space(*p_) && *p_ != ',' && *p_ != ']' && *p_ != '}')
        ++p_;
    }
  }

  void object(const std::string &path) {
    ++p_;
    const bool named = holds_named_entries(service_, path);
    // Matches SRTP as the last step of a path at any depth. A key that merely contains ".SRTP" is
    // quoted by member_path, so it ends in a quote and does not match.
    const bool secret =
        path == "SRTP" || (path.size() > 5 && path.compare(path.size() - 5, 5, ".SRTP") == 0);
    /* Key -> its index in jansson's order (that of its first listing) and
     * the offset of that listing. */
    std::map<std::string, std::pair<size_t, size_t>> seen;
    for (;;) {
      skip_space();
      if (p_ >= end_ || *p_ != '"')
        break;
      // The offset of the key's opening quote, which is where a repeat is reported.
      const size_t offset = static_cast<size_t>(p_ - begin_);
      const std::string key = string_token();
      // A repeat leaves the map as it is, so the entry keeps the index and offset of the first
      // listing. For keys a, b, a, the third finds index 0, while a new key takes the number of
      // keys seen so far.
      auto [it, fresh] = seen.emplace(key, std::make_pair(seen.size(), offset));
      std::string child;
      if (secret && key != "SRTPKey")
        child = path + ".(not shown)";
      else if (named)
        child = entry_path(path.c_str(), it->second.first, key.c_str());
      else
        child = member_path(path, key.c_str());
      if (!fresh)
        report(child, it->second.second, offset);
      skip_space();
      if (p_ < end_ && *p_ == ':')
        ++p_;
      skip_space();
      // Each listing of a repeated key is scanned, including one whose value the parsed object no
      // longer holds.
      value(child);
      skip_space();
      if (p_ < end_ && *p_ == ',')
        ++p_;
    }
    skip_space();
    if (p_ < end_ && *p_ == '}')
      ++p_;
  }

  // The finding stands at the later listing and its hint names the first one. A key given three
  // times yields two warnings that both refer to the first.
  void report(const std::string &path, size_t first, size_t again) {
    int first_line, first_column;
    position_of(begin_, first, &first_line, &first_column);
    Diagnostic &d =
        findings_.warning(path, "given twice in one object: the service reads only the last one",
                          "the first is at line " + std::to_string(first_line) + ", column " +
                              std::to_string(first_column));
    position_of(begin_, again, &d.line, &d.column);
  }

  const char *begin_;
  const char *p_;
  const char *end_;
  Service service_;
  Findings &findings_;
};

} // namespace

Outcome check_text(const char *data, size_t size, Service service, Summary summary) {
  Outcome outcome;
  Findings findings(outcome);
  /* The services load with JSON_DECODE_ANY and take the last of repeated
   * keys; a first parse that refuses repeats costs nothing more when there
   * are none. */
  json_error_t error;
  tb::JsonPtr settings(json_loadb(data, size, JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, &error));
  if (!settings) {
    // A repeated key stops this first parse although the text may be valid, so that case is parsed
    // again with repeats allowed. The second parse can still fail, on a syntax error further on.
    const bool repeats = json_error_code(&error) == json_error_duplicate_key;
    json_error_t plain;
    if (repeats)
      settings.reset(json_loadb(data, size, JSON_DECODE_ANY, &plain));
    if (!settings) {
      // The error has to come from the parse that failed last: plain is filled only when there was
      // a repeat, and error then describes the repeat, not the syntax.
      report_syntax_error(data, size, repeats ? plain : error, findings);
      return outcome;
    }
    // Works on the raw text, as the parsed object holds each key just once.
    RepeatScanner(data, size, service, findings).run();
  }

  switch (service) {
  case Service::kNetrecv:
    check_netrecv(settings.get(), findings, outcome, summary);
    break;
  case Service::kNetsend:
    check_netsend(settings.get(), findings, outcome, summary);
    break;
  case Service::kNetclock:
  // An unknown service gets the netclock checks.
  case Service::kUnknown:
    check_netclock(settings.get(), findings, outcome, summary);
    break;
  }
  /* Errors first: the verdict, then what qualifies it. */
  std::stable_sort(outcome.diagnostics.begin(), outcome.diagnostics.end(),
                   [](const Diagnostic &a, const Diagnostic &b) {
                     // The stable sort keeps errors among themselves, and the remaining findings
                     // too, in the order they were found.
                     return a.severity == Severity::kError && b.severity != Severity::kError;
                   });
  return outcome;
}

} // namespace tbcheck
