// Callback bases: qz_event_handler for everything the select reactor drives,
// call_handler for what the comm and monitor threads call on a timer.
#pragma once

class qz_select_reactor;
class qz_loop_waker;

class qz_event_handler {
 public:
  qz_event_handler() = default;
  virtual ~qz_event_handler();

  // A registered socket is readable; a negative result makes the reactor call handle_close(fd, 1).
  virtual int handle_input(long fd);
  virtual int handle_output(long fd);
  virtual int handle_exception(long fd);
  // The reactor's one-shot event callback.
  virtual int handle_event();
  virtual void handle_async_event(unsigned bits);
  // A timer of this handler is due; `name` is the name it was added with. Non-zero removes it.
  virtual int handle_timeout(void* name);
  virtual int handle_connect(long fd, int status);
  virtual int handle_accept(long fd);
  virtual int handle_close(int fd, unsigned type);

  qz_select_reactor* reactor() const { return reactor_; }
  // Components attach before they register sockets or timers.
  void set_reactor(qz_select_reactor* r) { reactor_ = r; }

 private:
  qz_select_reactor* reactor_ = nullptr;
};

class call_handler {
 public:
  virtual ~call_handler();
  // Non-zero removes the timer.
  virtual int handle_timeout(void* name) = 0;
  // True while a call would find nothing to do: the comm thread then sleeps past this
  // timer's due times, and the handler wakes it through the waker it was given (null once
  // that thread ended) as soon as work arrives.
  virtual bool timer_idle() { return false; }
  virtual void set_timer_waker(qz_loop_waker*) {}
};
