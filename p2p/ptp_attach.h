// How both ends of the piece transfer attach to a channel: their timer on the reactor and,
// outside VOD work mode, their protocol id on the channel's transport.
#pragma once

#include <cstdint>

#include "engine/i_comm_base.h"

class IChanTask;
class qz_event_handler;
class qz_select_reactor;

// 0; 3 when the timer is refused; 4 without a transport; 5 when the handler is refused.
// Log lines start with `who` ("PTPClient", "PTPServer").
int ptp_attach(qz_event_handler* handler, qz_select_reactor* reactor, IChanTask* task, const char* timerName,
               uint32_t periodMs, uint32_t protocolId, comm_msg_fn callback, const char* who, bool& timerOn);
