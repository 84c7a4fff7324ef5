/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "netclock-checks.h"

/* Checks "Port" and "QoS" of a clock service's settings and picks the port to serve. The check
   stops at the first bad value and describes it in an error object. The port lookup relies on that
   check having passed, as it narrows the number without testing it. */
#define PORT_MIN 1
#define PORT_MAX 65535
#define DSCP_MAX 63

static const char *kind_of(const json_t *value) {
  switch (json_typeof(value)) {
  case JSON_STRING:
    return "a string";
  case JSON_REAL:
    return "a real number";
  case JSON_TRUE:
  case JSON_FALSE:
    return "true or false";
  case JSON_NULL:
    return "null";
  case JSON_OBJECT:
    return "an object";
  case JSON_ARRAY:
    return "an array";
  case JSON_INTEGER:
    /* Integers leave the switch and reach the final return, so there is no default case. */
    break;
  }
  return "an integer";
}

/* Takes ownership of message, which is why callers pass even fixed text through g_strdup.
   json_string makes its own copy. */
static json_t *refusal(const char *path, gchar *message) {
  json_t *result = json_object();
  json_object_set_new(result, "error", json_string(message));
  json_object_set_new(result, "path", json_string(path));
  g_free(message);
  return result;
}

json_t *netclock_service_check(json_t *settings) {
  if (!json_is_object(settings))
    return refusal("", g_strdup("the settings are not a JSON object"));

  const json_t *port = json_object_get(settings, "Port");
  if (port && !json_is_integer(port))
    return refusal("Port", g_strdup_printf("\"Port\" must be an integer from %d to %d, not %s",
                                           PORT_MIN, PORT_MAX, kind_of(port)));
  /* Compared at jansson's full integer width, before any cast to gint: 65536 is refused, not
     wrapped. */
  if (port && (json_integer_value(port) < PORT_MIN || json_integer_value(port) > PORT_MAX))
    return refusal("Port",
                   g_strdup_printf("\"Port\" %" JSON_INTEGER_FORMAT " is out of range (%d to %d)",
                                   json_integer_value(port), PORT_MIN, PORT_MAX));

  /* The validator read "QoS" as an integer of 32 bits; -1 leaves the
   * provider's default marking, as a missing "QoS" does. */
  const json_t *qos = json_object_get(settings, "QoS");
  if (json_is_integer(qos) && (json_integer_value(qos) < -1 || json_integer_value(qos) > DSCP_MAX))
    return refusal("QoS",
                   g_strdup_printf("\"QoS\" %" JSON_INTEGER_FORMAT " is not a DSCP value (0 to %d)",
                                   json_integer_value(qos), DSCP_MAX));
  return NULL;
}

gint netclock_service_port(json_t *settings) {
  const json_t *port = json_object_get(settings, "Port");
  return json_is_integer(port) ? (gint)json_integer_value(port) : NETCLOCK_SERVICE_FALLBACK_PORT;
}
