/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Owning wrappers for the C objects the library handles, and for its own
 * records; shared by the library, its tools, fuzz targets and tests. */
#ifndef TAMBERLO_RAII_H
#define TAMBERLO_RAII_H

#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>
#include <jansson.h>

#include "tamberlo.h"

namespace tb {

struct JsonDeleter {
  void operator()(json_t *v) const noexcept { json_decref(v); }
};
struct GFreeDeleter {
  void operator()(void *p) const noexcept { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
struct GObjectDeleter {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
struct GstObjectDeleter {
  void operator()(gpointer o) const noexcept { gst_object_unref(o); }
};
struct GstBufferDeleter {
  void operator()(GstBuffer *b) const noexcept { gst_buffer_unref(b); }
};
struct FreeDeleter {
  void operator()(void *p) const noexcept { free(p); }
};
struct GStrvDeleter {
  void operator()(gchar **v) const noexcept { g_strfreev(v); }
};
struct GStringDeleter {
  void operator()(GString *s) const noexcept { (void)g_string_free(s, TRUE); }
};
struct GstCapsDeleter {
  void operator()(GstCaps *c) const noexcept { gst_caps_unref(c); }
};
/* The library's records, allocated with g_new0. netrecv_conf_destroy frees
 * the record itself; a NetsendConf's and a Netclock's memory stay the
 * owner's, so these free it after releasing the contents. */
struct NetrecvConfDeleter {
  void operator()(NetrecvConf *c) const noexcept { netrecv_conf_destroy(c); }
};
struct NetsendConfDeleter {
  void operator()(NetsendConf *c) const noexcept {
    netsend_conf_destroy(c);
    g_free(c);
  }
};
struct NetclockDeleter {
  void operator()(Netclock *c) const noexcept {
    netclock_destroy(c);
    g_free(c);
  }
};

using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
template <typename T> using GstObjectPtr = std::unique_ptr<T, GstObjectDeleter>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstBufferDeleter>;
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;
using GStringPtr = std::unique_ptr<GString, GStringDeleter>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsDeleter>;
using GstClockPtr = GstObjectPtr<GstClock>;
using NetrecvConfPtr = std::unique_ptr<NetrecvConf, NetrecvConfDeleter>;
using NetsendConfPtr = std::unique_ptr<NetsendConf, NetsendConfDeleter>;
using NetclockPtr = std::unique_ptr<Netclock, NetclockDeleter>;
/* Text from json_dumps (jansson allocates with malloc). */
using JsonText = std::unique_ptr<char, FreeDeleter>;

/* Lets a GErrorPtr receive a GError from a C call:
 *   GErrorPtr err;  g_file_monitor_file (..., ErrorOut (err));  */
class ErrorOut {
public:
  explicit ErrorOut(GErrorPtr &owner) noexcept : owner_(owner) {}
  ~ErrorOut() { owner_.reset(error_); }
  ErrorOut(const ErrorOut &) = delete;
  ErrorOut &operator=(const ErrorOut &) = delete;
  operator GError **() noexcept { return &error_; }

private:
  GErrorPtr &owner_;
  GError *error_ = nullptr;
};

/* A GstBuffer mapped for the lifetime of the object. */
class BufferMap {
public:
  BufferMap(GstBuffer *buffer, GstMapFlags flags) noexcept
      : buffer_(buffer), mapped_(gst_buffer_map(buffer, &info_, flags) != FALSE) {}
  ~BufferMap() {
    if (mapped_)
      gst_buffer_unmap(buffer_, &info_);
  }
  BufferMap(const BufferMap &) = delete;
  BufferMap &operator=(const BufferMap &) = delete;

  bool ok() const noexcept { return mapped_; }
  guint8 *data() const noexcept { return info_.data; }
  gsize size() const noexcept { return info_.size; }

private:
  GstBuffer *buffer_;
  GstMapInfo info_{};
  bool mapped_;
};

} // namespace tb

#endif
