/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "json.h"

#include <gtest/gtest.h>

#include <vector>

#include "env.h"
#include "files.h"

namespace tbtest {

tb::JsonPtr parse(const std::string &text) {
  json_error_t error;
  // JSON_DECODE_ANY also admits a bare value such as 7 or "x" at the top level, which set_path
  // passes.
  tb::JsonPtr value(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
  EXPECT_TRUE(value) << "bad JSON in test: " << error.text << "\n" << text;
  return value;
}

tb::JsonPtr load(const std::string &relative) { return parse(read_file(source_path(relative))); }

std::string dump(const json_t *value) {
  if (!value)
    return "(null)";
  tb::JsonText text(json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT | JSON_ENCODE_ANY));
  return text ? text.get() : "(unprintable)";
}

std::string compact(const std::string &text) {
  json_error_t error;
  // Does not go through parse, so a broken text comes back marked "invalid: " without failing the
  // test by itself. {"b": 1, "a": 2} becomes {"a":2,"b":1}.
  tb::JsonPtr value(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
  return value ? dump(value.get()) : "invalid: " + text;
}

std::string message_of(json_t *result) {
  tb::JsonPtr owned(result);
  if (!owned)
    return "";
  // Borrowed from owned, so it is copied into the returned string before owned releases the
  // object.
  const char *text = json_string_value(json_object_get(owned.get(), "error"));
  return text ? text : "(not an error object: " + dump(owned.get()) + ")";
}

void set_path(json_t *document, const std::string &path, const char *json_text) {
  json_t *parent = document;
  std::string rest = path;
  // For "Sources/a/Port" the loop descends through "Sources" and "a" and leaves "Port" in rest,
  // the member to set or remove.
  for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    const std::string key = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    json_t *child = json_object_get(parent, key.c_str());
    if (!child) {
      child = json_object();
      // The parent takes over the only reference; child stays usable because the parent holds it.
      json_object_set_new(parent, key.c_str(), child);
    }
    parent = child;
  }
  if (!json_text) {
    json_object_del(parent, rest.c_str());
    return;
  }
  tb::JsonPtr value = parse(json_text);
  // Adds a reference of its own, as value drops its one at the end of the scope.
  json_object_set(parent, rest.c_str(), value.get());
}

namespace {

/* Paths of every member, depth first. */
void member_paths(json_t *value, const std::vector<std::string> &path,
                  std::vector<std::vector<std::string>> &paths) {
  const char *key;
  json_t *member;
  // Runs zero times for anything but an object, so the recursion ends at plain values and at
  // arrays, whose elements are not visited.
  json_object_foreach(value, key, member) {
    std::vector<std::string> longer = path;
    longer.push_back(key);
    paths.push_back(longer);
    member_paths(member, longer, paths);
  }
}

// A string becomes 7, then 7.5; a number true, then "7"; a boolean 1, then "true"; an object,
// array or null 0, then "{}".
json_t *another_type(const json_t *old, bool variant) {
  if (json_is_string(old))
    return variant ? json_real(7.5) : json_integer(7);
  if (json_is_number(old))
    return variant ? json_string("7") : json_true();
  if (json_is_boolean(old))
    return variant ? json_string("true") : json_integer(1);
  return variant ? json_string("{}") : json_integer(0);
}

} // namespace

void expect_every_member_retyped(const std::string &relative, json_t *(*validate)(json_t *),
                                 const std::function<void()> &before_each) {
  const std::string text = read_file(source_path(relative));
  tb::JsonPtr document = parse(text);
  ASSERT_TRUE(document) << relative;
  std::vector<std::vector<std::string>> paths;
  member_paths(document.get(), {}, paths);
  for (const auto &path : paths) {
    std::string shown;
    for (const auto &key : path)
      shown += "/" + key;
    SCOPED_TRACE(relative + " " + shown);
    for (bool variant : {false, true}) {
      if (before_each)
        before_each();
      // Parsed afresh for each variant, so exactly one member differs from the file and nothing
      // validate changed carries over.
      tb::JsonPtr copy = parse(text);
      json_t *parent = copy.get();
      // Stops one key short of the end, at the object holding the member. The lookups succeed
      // because the paths were collected from the same text.
      for (size_t i = 0; i + 1 < path.size(); ++i)
        parent = json_object_get(parent, path[i].c_str());
      json_t *old = json_object_get(parent, path.back().c_str());
      (void)json_object_set_new(parent, path.back().c_str(), another_type(old, variant));
      tb::JsonPtr result(validate(copy.get()));
      if (result) {
        EXPECT_TRUE(json_is_object(result.get()));
        EXPECT_EQ(json_object_size(result.get()), 1u);
        const char *message = json_string_value(json_object_get(result.get(), "error"));
        EXPECT_NE(message, nullptr);
        // A missing message is compared as "", so it fails the test instead of passing null on.
        EXPECT_STRNE(message ? message : "", "");
      }
    }
  }
}

} // namespace tbtest
