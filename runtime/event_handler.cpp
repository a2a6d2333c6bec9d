/*
 * Supplies callbacks that do nothing and return 0, so a handler overrides only what it needs; a
 * timer that reaches the default handle_timeout stays registered, as only a non-zero result
 * removes it.
 */
#include "runtime/event_handler.h"

qz_event_handler::~qz_event_handler() = default;

int qz_event_handler::handle_input(long) { return 0; }
int qz_event_handler::handle_output(long) { return 0; }
int qz_event_handler::handle_exception(long) { return 0; }
int qz_event_handler::handle_event() { return 0; }
void qz_event_handler::handle_async_event(unsigned) {}
int qz_event_handler::handle_timeout(void*) { return 0; }
int qz_event_handler::handle_connect(long, int) { return 0; }
int qz_event_handler::handle_accept(long) { return 0; }
int qz_event_handler::handle_close(int, unsigned) { return 0; }

call_handler::~call_handler() = default;
