/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clock descriptions, the clock service's settings and GStreamer clocks. */
#include "tamberlo.h"

#include <initializer_list>
#include <memory>

#include <gst/net/net.h>

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/netclock_conf";
} // namespace

/* ======================================================================
 * Clock configuration
 * ====================================================================== */

namespace {

/* Indexed by NetclockType. */
constexpr const char *kClockNames[] = {"system", "gstnet", "ntp", "ptp"};

constexpr char kInvalidType[] = "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp.";

/* Reads "Type" and stores its value (-1 for a name of no row); an error
 * object when "Type" is missing or not a string, leaving *ret_type. */
json_t *read_clock_type(json_t *object, gint32 *ret_type) noexcept {
  json_error_t error;
  const char *name = nullptr;
  if (tb::unpack_ex(object, &error, "{s:s}", "Type", &name) != 0)
    return json_object_with_error(error.text);
  *ret_type = tb::clock_type_from_name(name);
  return nullptr;
}

/* A "Port" of 4294967419 would read as 123: the clock readers refuse such
 * values, naming the member. Null when every given member fits. */
json_t *refuse_beyond_32_bits(json_t *object, std::initializer_list<const char *> keys) noexcept {
  if (const tb::Beyond32Bits beyond = tb::beyond_32_bits(object, keys))
    return tb::error_printf("%s value %" JSON_INTEGER_FORMAT " does not fit in 32 bits", beyond.key,
                            beyond.value);
  return nullptr;
}

/* The object's own members win; the added values are shared with the
 * database. A non-object (or no database) is left alone. */
void merge_clock_defaults(json_t *object) noexcept {
  (void)json_object_update_missing(object, netclock_defaults);
}

} // namespace

namespace tb {

gint32 clock_type_from_name(const char *name) noexcept {
  for (gsize i = 0; i < G_N_ELEMENTS(kClockNames); ++i)
    if (g_ascii_strcasecmp(name, kClockNames[i]) == 0)
      return static_cast<gint32>(i);
  return NETCLOCK_TYPE_UNKNOWN;
}

const char *clock_type_name(gint32 type) noexcept {
  return type >= 0 && static_cast<gsize>(type) < G_N_ELEMENTS(kClockNames) ? kClockNames[type]
                                                                           : nullptr;
}

void netclock_free(gpointer clock) noexcept {
  if (!clock)
    return;
  netclock_destroy(static_cast<Netclock *>(clock));
  g_free(clock);
}

} // namespace tb

extern "C" {

TAMBERLO_API json_t *netclock_parse_json(json_t *clock_obj, Netclock *clock) {
  TB_RETURN_ERROR_IF_NULL(clock);
  clock->qos = -1;
  merge_clock_defaults(clock_obj);

  if (json_t *refused = read_clock_type(clock_obj, &clock->type))
    return refused;

  json_error_t error;
  switch (clock->type) {
  case NETCLOCK_TYPE_SYSTEM:
    return nullptr;
  case NETCLOCK_TYPE_PTP:
    clock->domain = 0;
    if (tb::unpack_ex(clock_obj, &error, "{s?:i}", "Domain", &clock->domain) != 0)
      return json_object_with_error(error.text);
    return refuse_beyond_32_bits(clock_obj, {"Domain"});
  case NETCLOCK_TYPE_GSTNET:
  case NETCLOCK_TYPE_NTP: {
    /* The text belongs to the object until the whole unpack succeeded:
     * the record never holds a text it does not own. */
    const char *address = nullptr;
    if (tb::unpack_ex(clock_obj, &error, "{s:s, s:i, s?:i}", "Address", &address, "Port",
                       &clock->port, "QoS", &clock->qos) != 0)
      return json_object_with_error(error.text);
    if (json_t *refused = refuse_beyond_32_bits(clock_obj, {"Port", "QoS"}))
      return refused;
    clock->address = g_strdup(address);
    return nullptr;
  }
  default:
    return json_object_with_error(kInvalidType);
  }
}

TAMBERLO_API json_t *netclock_conf_parse_json(json_t *settings, NetclockConf *conf) {
  TB_RETURN_ERROR_IF_NULL(conf);
  merge_clock_defaults(settings);
  conf->qos = -1;

  if (json_t *refused = read_clock_type(settings, &conf->type))
    return refused;

  json_error_t error;
  switch (conf->type) {
  case NETCLOCK_TYPE_GSTNET:
    if (tb::unpack_ex(settings, &error, "{s?:i}", "QoS", &conf->qos) != 0)
      return json_object_with_error(error.text);
    return refuse_beyond_32_bits(settings, {"QoS"});
  case NETCLOCK_TYPE_SYSTEM:
    return json_object_with_error("Clock.Type system invalid for service");
  case NETCLOCK_TYPE_NTP:
  case NETCLOCK_TYPE_PTP:
    return json_object_with_error("not implemented Clock.Type.");
  default:
    return json_object_with_error(kInvalidType);
  }
}

TAMBERLO_API json_t *validate_netclk_conf(json_t *settings) {
  NetclockConf *conf = g_new0(NetclockConf, 1);
  json_t *result = netclock_conf_parse_json(settings, conf);
  g_free(conf);
  return result;
}

TAMBERLO_API void netclock_destroy(Netclock *clock) {
  if (!clock)
    return;
  /* Only these two types keep a text in the union; for "ptp" it holds
   * the domain number. */
  if (clock->type == NETCLOCK_TYPE_GSTNET || clock->type == NETCLOCK_TYPE_NTP) {
    g_free(clock->address);
    clock->address = nullptr;
  }
}

} // extern "C"

/* ======================================================================
 * GStreamer clock set-up
 * ====================================================================== */

namespace {

constexpr char kNetClockName[] = "net-clock";
constexpr GstClockTime kNetClockBaseTime = 0;
constexpr GstClockTime kRoundTripLimit = 200 * GST_MSECOND;

/* The service's category; the library's own until the service has made
 * its, since a null category is a critical in gst_debug_log. */
GstDebugCategory *setup_category() noexcept {
  return G_LIKELY(GST_CAT_DEFAULT != nullptr) ? GST_CAT_DEFAULT : tb::log_category();
}

/* A host name is resolved here, with a bound, before GStreamer sees it:
 * GStreamer resolves it with a blocking lookup on the calling thread,
 * which stalls the service's main loop for as long as name resolution
 * does not answer (18 s with two silent name servers), past the
 * watchdog's 10 s minimum. 3 s leaves a keep-alive due every 5 s at
 * least 2 s to spare. */
constexpr guint kResolveTimeoutMs = 3000;

struct AddressesDeleter {
  void operator()(GList *addresses) const noexcept { g_resolver_free_addresses(addresses); }
};

struct HostLookup {
  std::unique_ptr<GList, AddressesDeleter> addresses;
  tb::GErrorPtr error;
  bool done = false;
  bool expired = false;
};

/* A private main context, the thread's default while the object lives. */
class ThreadContext {
public:
  ThreadContext() noexcept : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext &) = delete;
  ThreadContext &operator=(const ThreadContext &) = delete;
  GMainContext *get() const noexcept { return context_; }

private:
  GMainContext *context_;
};

struct SourceDeleter {
  void operator()(GSource *source) const noexcept {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

void host_lookup_done(GObject *resolver, GAsyncResult *result, gpointer data) noexcept {
  auto *lookup = static_cast<HostLookup *>(data);
  lookup->addresses.reset(
      g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, tb::ErrorOut(lookup->error)));
  lookup->done = true;
}

gboolean host_lookup_expired(gpointer data) noexcept {
  static_cast<HostLookup *>(data)->expired = true;
  return G_SOURCE_REMOVE;
}

/* The address GStreamer is given for host: an IP literal as it stands,
 * else the first address that name resolution gives within
 * kResolveTimeoutMs. Newly allocated, or null after an ERROR line naming
 * the host. The lookup runs in GLib's resolver thread; the wait iterates a
 * private context, so that nothing of the caller's loop runs meanwhile. */
gchar *resolve_clock_host(const gchar *host) noexcept {
  if (g_hostname_is_ip_address(host))
    return g_strdup(host);

  HostLookup lookup;
  {
    const ThreadContext context;
    tb::GObjectPtr<GResolver> resolver(g_resolver_get_default());
    tb::GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    g_resolver_lookup_by_name_async(resolver.get(), host, cancellable.get(), host_lookup_done,
                                    &lookup);
    const std::unique_ptr<GSource, SourceDeleter> timer(g_timeout_source_new(kResolveTimeoutMs));
    g_source_set_callback(timer.get(), host_lookup_expired, &lookup, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!lookup.done && !lookup.expired)
      (void)g_main_context_iteration(context.get(), TRUE);
    /* The lookup returns at once when cancelled; its callback still writes
     * into lookup, so it is waited for. */
    if (!lookup.done)
      g_cancellable_cancel(cancellable.get());
    while (!lookup.done)
      (void)g_main_context_iteration(context.get(), TRUE);
  }

  if (lookup.addresses)
    return g_inet_address_to_string(G_INET_ADDRESS(lookup.addresses->data));
  if (lookup.expired)
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock host %s not resolved within %u ms", host,
               kResolveTimeoutMs);
  else
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock host %s not resolved: %s", host,
               lookup.error ? lookup.error->message : "no address");
  return nullptr;
}

/* The net library hands out clocks already sunk; a floating one is sunk
 * here so that the caller always ends up with exactly one reference. */
GstClock *take_clock(GstClock *clock) noexcept {
  if (clock && g_object_is_floating(clock))
    (void)gst_object_ref_sink(clock);
  return clock;
}

} // namespace

namespace tb {

/* GStreamer's constructors take these ranges as preconditions (criticals,
 * fatal once supermain runs), or as a property range for the DSCP value. */
const char *netclock_setup_fault(const Netclock *clock, gchar **ret_message) noexcept {
  switch (clock->type) {
  case NETCLOCK_TYPE_SYSTEM:
    return nullptr;
  case NETCLOCK_TYPE_GSTNET:
  case NETCLOCK_TYPE_NTP:
    if (!clock->address) {
      *ret_message = g_strdup("clock address missing");
      return "Address";
    }
    if (clock->port < kPortMin || clock->port > kPortMax) {
      *ret_message =
          g_strdup_printf("clock port %d out of range %d to %d", clock->port, kPortMin, kPortMax);
      return "Port";
    }
    if (clock->qos > kDscpMax) {
      *ret_message =
          g_strdup_printf("clock QoS dscp %d out of range 0 to %d", clock->qos, kDscpMax);
      return "QoS";
    }
    return nullptr;
  case NETCLOCK_TYPE_PTP:
    if (clock->domain < 0 || clock->domain > kPtpDomainMax) {
      *ret_message =
          g_strdup_printf("PTP domain %d out of range 0 to %d", clock->domain, kPtpDomainMax);
      return "Domain";
    }
    return nullptr;
  default:
    *ret_message = g_strdup("Unsupported clock-type");
    return "Type";
  }
}

} // namespace tb

extern "C" {

TAMBERLO_API GstClock *netclock_setup_gstclock(const Netclock *clock) {
  if (!clock) {
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, TB_NULL_ARGUMENT_FORMAT, __func__, "clock");
    return nullptr;
  }

  /* Everything is checked before a clock exists: a refused DSCP value
   * must not leave a clock polling its server. */
  gchar *fault = nullptr;
  if (tb::netclock_setup_fault(clock, &fault)) {
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "%s", fault);
    g_free(fault);
    return nullptr;
  }

  switch (clock->type) {
  case NETCLOCK_TYPE_SYSTEM:
    return gst_system_clock_obtain();

  case NETCLOCK_TYPE_GSTNET:
  case NETCLOCK_TYPE_NTP: {
    const bool gstnet = clock->type == NETCLOCK_TYPE_GSTNET;
    if (gstnet)
      TB_LOG_CAT(setup_category(), GST_LEVEL_INFO, "clock: %s port:%d", clock->address,
                 clock->port);
    tb::GCharPtr address(resolve_clock_host(clock->address));
    if (!address)
      return nullptr;
    tb::GstObjectPtr<GstClock> net(take_clock(
        gstnet ? gst_net_client_clock_new(kNetClockName, address.get(), clock->port,
                                          kNetClockBaseTime)
               : gst_ntp_clock_new(kNetClockName, address.get(), clock->port,
                                   kNetClockBaseTime)));
    if (!net) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "could not create the %s clock for %s port:%d",
                 kClockNames[clock->type], clock->address, clock->port);
      return nullptr;
    }
    if (gstnet)
      g_object_set(net.get(), "round-trip-limit", kRoundTripLimit, nullptr);
    if (clock->qos >= 0) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_INFO, "clock QoS dscp: %d", clock->qos);
      g_object_set(net.get(), "qos-dscp", static_cast<gint>(clock->qos), nullptr);
    }
    return net.release();
  }

  case NETCLOCK_TYPE_PTP:
    /* Starts GStreamer's PTP subsystem (and its privileged helper) on
     * first use; a failure there gives null. */
    return take_clock(gst_ptp_clock_new(kNetClockName, static_cast<guint>(clock->domain)));

  default: /* refused by the checks */
    return nullptr;
  }
}

} // extern "C"
