/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* JSON in tests: literals parsed (a broken one fails the test that wrote
 * it), files of the source tree, compact texts to compare, the message of
 * a reader's error object, and edits at a path. */
#ifndef TAMBERLO_TESTS_SUPPORT_JSON_H
#define TAMBERLO_TESTS_SUPPORT_JSON_H

#include <functional>
#include <string>

#include "raii.h"

namespace tbtest {

/* Any JSON value; null (and a test failure) for a broken text. */
tb::JsonPtr parse(const std::string &text);
/* A file below the source tree: load ("examples/netrecv.json"). */
tb::JsonPtr load(const std::string &relative);
/* Compact, keys sorted; "(null)" for null. */
std::string dump(const json_t *value);
/* The text re-dumped as dump does, so that two texts compare as values. */
std::string compact(const std::string &text);

/* The message of an error object; "" for a null result, which the readers
 * use for success. Takes the result over. */
std::string message_of(json_t *result);

/* Sets the member at a slash-separated path ("Sources/a/Port") to the JSON
 * text given, or removes it when the text is null. Missing objects on the
 * way are created. */
void set_path(json_t *document, const std::string &path, const char *json_text);

/* Gives every member of a document of the source tree, at any depth, a
 * value of another JSON type in turn (two variants each) and hands the
 * copy to validate: the result must be null or an error object of the
 * documented shape, {"error": "non-empty text"}, never a crash (the
 * sanitizer and valgrind runs watch for leaks). before_each runs before
 * each copy is validated. */
void expect_every_member_retyped(const std::string &relative, json_t *(*validate)(json_t *),
                                 const std::function<void()> &before_each = nullptr);

} // namespace tbtest

#endif
