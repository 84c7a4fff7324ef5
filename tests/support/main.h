/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Mains of in-process tests. run_tests: for tests that read the
 * library's lines through LogCapture: GStreamer started once, and the
 * library's lines kept off standard error outside a capture. */
#ifndef TAMBERLO_TESTS_SUPPORT_MAIN_H
#define TAMBERLO_TESTS_SUPPORT_MAIN_H

namespace tbtest {

int run_tests(int argc, char **argv);

/* The main of tests that run GStreamer as a service does: plugins load in
 * this process (where the sanitizers see them), and a GLib critical ends
 * it, as under supermain. setup runs after gst_init. */
int run_service_tests(int argc, char **argv, void (*setup)() = nullptr);

} // namespace tbtest

#endif
