/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A service on supermain whose callbacks the runtime tests choose through
 * the environment:
 *   TB_TEST_VALIDATE  "none": no validate callback; otherwise a validator
 *                     that refuses a missing document and {"Reject": true}
 *   TB_TEST_APPLY     unset: no apply callback; else the results of the
 *                     successive calls, "true,false" (the last one repeats)
 *   TB_TEST_START     "fail3": start sets exit_code 3 and refuses
 *   TB_TEST_START_DELAY_MS  start takes that long, as a service building
 *                     its pipelines does
 *   TB_TEST_USR2      "none": no SIGUSR2 callback; "critical": a GLib
 *                     critical; "validate_message": an error object handed
 *                     to validate_message; otherwise the status file gets
 *                     the settings in use
 *   TB_TEST_PRESET    settings file preset before supermain
 *   TB_TEST_LINGER    set: after supermain returns, runs the main loop
 *                     once more (a service's own shutdown work) until a
 *                     handler ends it again
 * It reports its callbacks on standard output, one line each. */
#include "tamberlo.h"

#include <cstdio>
#include <cstring>

GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

int apply_calls = 0;

const char *env_or(const char *name, const char *fallback) {
  const char *value = g_getenv(name);
  return value ? value : fallback;
}

void report(const char *what, json_t *settings) {
  char *text = settings ? json_dumps(settings, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY)
                        : nullptr;
  std::printf("test-service: %s %s\n", what, text ? text : "null");
  std::fflush(stdout);
  free(text);
}

json_t *validate_test(json_t *settings) {
  if (!settings)
    return json_object_with_error("no settings document");
  if (json_is_true(json_object_get(settings, "Reject")))
    return json_object_with_error("rejected by the test validator");
  return nullptr;
}

gboolean start_test(SuperContext *ctx) {
  report("start", ctx->settings);
  if (const char *delay = g_getenv("TB_TEST_START_DELAY_MS"))
    g_usleep(static_cast<gulong>(g_ascii_strtoull(delay, nullptr, 10)) * 1000);
  if (std::strcmp(env_or("TB_TEST_START", ""), "fail3") == 0) {
    ctx->exit_code = 3;
    return FALSE;
  }
  create_status_path(ctx, ctx->name);
  return TRUE;
}

gboolean apply_test(SuperContext *, json_t *new_settings) {
  gchar **results = g_strsplit(env_or("TB_TEST_APPLY", "true"), ",", -1);
  const guint n = g_strv_length(results);
  const gboolean ok =
      n > 0 && std::strcmp(results[MIN(static_cast<guint>(apply_calls), n - 1)], "true") == 0;
  g_strfreev(results);
  apply_calls++;
  report(ok ? "apply true" : "apply false", new_settings);
  return ok;
}

void usr2_test(SuperContext *ctx) {
  const char *mode = env_or("TB_TEST_USR2", "status");
  if (std::strcmp(mode, "critical") == 0) {
    std::printf("test-service: critical\n");
    std::fflush(stdout);
    g_main_loop_quit(nullptr);
    return;
  }
  if (std::strcmp(mode, "validate_message") == 0) {
    validate_message(json_object_with_error("reported by the service"), ctx);
    return;
  }
  json_t *status = json_pack("{s:O?, s:i}", "settings", ctx->settings, "apply_calls", apply_calls);
  write_status_file(ctx, status);
  json_decref(status);
  report("status", ctx->settings);
}

} // namespace

int main(int argc, char **argv) {
  SuperContext *ctx = g_new0(SuperContext, 1);
  ctx->name = env_or("TB_TEST_NAME", "tbtestsvc");
  ctx->start = start_test;
  if (std::strcmp(env_or("TB_TEST_VALIDATE", ""), "none") != 0)
    ctx->validate = validate_test;
  if (g_getenv("TB_TEST_APPLY"))
    ctx->apply = apply_test;
  if (std::strcmp(env_or("TB_TEST_USR2", ""), "none") != 0)
    ctx->sig_usr_2 = usr2_test;
  ctx->settings_file = g_getenv("TB_TEST_PRESET");

  const int code = supermain(ctx, argc, argv);
  std::printf("test-service: exit %d watchdog_id %d\n", code, ctx->watchdog_id);
  std::fflush(stdout);
  if (g_getenv("TB_TEST_LINGER") && ctx->loop) {
    std::printf("test-service: lingering\n");
    std::fflush(stdout);
    g_main_loop_run(ctx->loop);
    std::printf("test-service: ended again %d\n", ctx->exit_code);
    std::fflush(stdout);
  }
  super_context_destroy(ctx);
  g_free(ctx);
  return code;
}
