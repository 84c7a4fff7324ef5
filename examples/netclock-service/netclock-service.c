/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A clock service: serves this machine's system clock to network clients
 * with a GStreamer network time provider, on the UDP port of the settings'
 * "Port", marking its packets with the DSCP value of "QoS". Without "Port"
 * it serves the clock defaults' "Port" (5010 in the example defaults), and
 * 8554 when those have none either. Settings that its start would refuse
 * (a port outside 1 to 65535, a DSCP value outside 0 to 63) are refused by
 * its validate callback, so that such a file ends the service with 1, at
 * start or as a change. A changed "QoS" is applied at run time; any other
 * change makes the runtime restart the service. SIGUSR2 writes the status
 * file. */
#include <tamberlo.h>

#include <gst/net/net.h>

#include "netclock-checks.h"

GstDebugCategory *GST_CAT_DEFAULT = NULL;

typedef struct {
  GstNetTimeProvider *provider;
  gint port;
  gint qos;
  GDateTime *started;
} ClockService;

static ClockService service;

/* The library's validator, then what the start needs: the runtime logs an
 * error object and ends the service with 1. */
static json_t *validate_clock(json_t *settings) {
  json_t *error = validate_netclk_conf(settings);
  if (error)
    return error;
  return netclock_service_check(settings);
}

/* Reads what the service needs from settings; FALSE with an error logged
 * when they are refused (validated settings always pass). */
static gboolean read_settings(json_t *settings, gint *port, gint *qos) {
  NetclockConf conf = {0};
  json_t *error = netclock_conf_parse_json(settings, &conf);
  if (!error)
    error = netclock_service_check(settings);
  if (error) {
    GST_ERROR("%s", json_string_value(json_object_get(error, "error")));
    json_decref(error);
    return FALSE;
  }
  *port = netclock_service_port(settings);
  *qos = conf.qos;
  return TRUE;
}

static gboolean start_clock(SuperContext *ctx) {
  GST_CAT_DEFAULT = tamberlo;

  if (!read_settings(ctx->settings, &service.port, &service.qos)) {
    ctx->exit_code = 1;
    return FALSE;
  }

  GstClock *clock = gst_system_clock_obtain();
  service.provider = gst_net_time_provider_new(clock, NULL, service.port);
  gst_object_unref(clock);
  if (!service.provider) {
    /* Most often the port is taken; another start may find it free. */
    GST_ERROR("Cannot serve the clock on UDP port %d", service.port);
    ctx->exit_code = 75;
    return FALSE;
  }
  g_object_set(service.provider, "qos-dscp", service.qos, NULL);
  service.started = g_date_time_new_now_utc();
  create_status_path(ctx, ctx->name);
  GST_INFO("Serving the system clock on UDP port %d, DSCP %d", service.port, service.qos);
  return TRUE;
}

static gboolean apply_clock(SuperContext *ctx, json_t *new_settings) {
  /* Only a DSCP change can be made to a running provider. */
  json_t *old_rest = json_deep_copy(ctx->settings);
  json_t *new_rest = json_deep_copy(new_settings);
  json_object_del(old_rest, "QoS");
  json_object_del(new_rest, "QoS");
  const gboolean only_qos = json_equal(old_rest, new_rest);
  json_decref(old_rest);
  json_decref(new_rest);

  gint port, qos;
  if (!only_qos || !read_settings(new_settings, &port, &qos))
    return FALSE;
  g_object_set(service.provider, "qos-dscp", qos, NULL);
  service.qos = qos;
  GST_INFO("DSCP changed to %d", qos);
  return TRUE;
}

static void write_status(SuperContext *ctx) {
  gchar *started = g_date_time_format_iso8601(service.started);
  json_t *status = json_pack("{s:i, s:i, s:s}", "Port", service.port, "QoS", service.qos,
                             "Started", started);
  write_status_file(ctx, status);
  json_decref(status);
  g_free(started);
}

int main(int argc, char **argv) {
  SuperContext *ctx = g_new0(SuperContext, 1);
  ctx->name = "netclock";
  ctx->validate = validate_clock;
  ctx->start = start_clock;
  ctx->apply = apply_clock;
  ctx->sig_usr_2 = write_status;

  int code = supermain(ctx, argc, argv);
  super_context_destroy(ctx);
  g_free(ctx);
  if (service.provider)
    gst_object_unref(service.provider);
  if (service.started)
    g_date_time_unref(service.started);
  return code;
}
