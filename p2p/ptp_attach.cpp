/*
 * Points the handler at the reactor, arms its timer and then registers its message callback on the
 * channel's transport, returning at the first step that fails.
 */
#include "p2p/ptp_attach.h"

#include "engine/i_chan_task.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/select_reactor.h"

int ptp_attach(qz_event_handler* handler, qz_select_reactor* reactor, IChanTask* task, const char* timerName,
               uint32_t periodMs, uint32_t protocolId, comm_msg_fn callback, const char* who, bool& timerOn) {
  handler->set_reactor(reactor);
  if (reactor == nullptr || reactor->schedule_timer(handler, timerName, periodMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "%s registor timer!", who);
    return 3;
  }
  // Set before the transport steps, so after a return of 4 or 5 the caller still knows that a
  // timer is armed and has to be cancelled.
  timerOn = true;
  // In VOD work mode the datagrams come through the transfer coordinator instead.
  if (zik_get_work_mod() == 2) return 0;
  ICommBase* comm = task != nullptr ? task->getCommCtrl() : nullptr;
  if (comm == nullptr) {
    QZ_LOG_LEVEL_FATERR(0, "%s register handler, comm is null!", who);
    return 4;
  }
  if (comm->register_handle(protocolId, callback, handler) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "%s register handler!", who);
    return 5;
  }
  return 0;
}
