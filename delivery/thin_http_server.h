// The local HTTP/1.1 server the player on the device reads from: one listening socket
// and one thread running a select loop over it and the clients (CThinHttpWorker). Every
// request goes to the one resource provider given at creation. The server binds
// 127.0.0.1 unless the bind address is set otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/qz_thread.h"

class httpResource;
class CThinHttpWorker;

class CThinHttpServer {
 public:
  static constexpr int kBacklog = 50;
  static constexpr uint32_t kSelectMsClients = 50;
  static constexpr uint32_t kSelectMsIdle = 10000;
  // Ports tried when the one asked for cannot be bound.
  static constexpr int kBindTries = 10;

  // The server; the first call with a provider creates it and starts its thread.
  static CThinHttpServer* getServer(httpResource* provider);
  // The server, or null when none was created; never creates.
  static CThinHttpServer* peekServer() { return s_instance.load(std::memory_order_acquire); }

  // Asks the loop to listen again on a newly drawn port (and the current bind address).
  void reset();
  // Starts the server thread unless it runs; 1 when it runs afterwards.
  int start_work();
  // Ends the loop and joins the thread: every client and the listening socket are
  // closed. The server may be started again.
  void stop_work();
  bool running() const { return thread_.load() != 0; }
  // The port listened on; 0 while not listening.
  uint16_t listenPort() const { return port_.load(); }
  // Waits up to `ms` for the loop to listen (tests, start-up); the port or 0.
  uint16_t waitListening(uint32_t ms) const;

  // Bind address of the next listen, IPv4 in host order; the default is 127.0.0.1.
  static void setBindAddress(uint32_t address);
  static uint32_t getBindAddress();
  // The bind address setting: a dotted IPv4 text; anything else is refused (false).
  static bool setBindAddressText(const char* text);

  ~CThinHttpServer();

 private:
  CThinHttpServer();
  static void* main_thread_func(void* server);
  int main_loop();
  bool initialize();
  void main_loop_helper();
  void close_work();
  // A non-blocking listening socket on the bind address and the provider's port (a new
  // one with `force`), trying further ports when that one is taken; 0 on failure.
  int openListen(uint8_t force, bool reset, uint16_t prevPort);
  void relistenNow();
  void wake();

  int listenFd;
  CThinHttpWorker* worker;
  std::atomic<uint32_t> stop;
  std::atomic<uint8_t> relisten;
  int oldFd;
  int wakeFds[2];
  std::atomic<qz_thread_t> thread_{0};
  std::atomic<uint16_t> port_{0};

  static httpResource* s_caller;
  static std::atomic<CThinHttpServer*> s_instance;
  static std::atomic<uint32_t> s_bindAddress;
};
