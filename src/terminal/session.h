// One terminal: its shell and the three tasks that serve it.
//
//   run          starts the shell, says ready, then sends the output
//                (sendOutput, flushFinal) until it ends, waits for the
//                shell and says exit;
//   readOutput   reads the terminal into the output queue;
//   writeInput   types the queued input into the shell.
//
// Output events and the exit event all leave from run, so they leave in
// order and the exit follows all output. halt silences the session at once:
// once it returns no event of the session is sent, and output read before
// it is dropped. stop halts, then ends the shell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pty.h"

namespace terminal {

class Manager;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Manager& m, std::string id, uint16_t cols, uint16_t rows);

  const std::string& id() const { return id_; }

  // The session's main task.
  void run();
  // Input for the shell, written in order once it runs.
  void queueInput(std::string bytes);
  // The size asked for; applied now, or right after the start.
  void resize(uint16_t cols, uint16_t rows);
  // No event of this session is sent from now on, and its tasks return;
  // waits for a send already under way. Cheap: the reader of the host
  // connection calls it when a kill or a replacement arrives.
  void halt();
  // Halts, then ends the shell; runs once, later calls do nothing.
  void stop();

 private:
  using Proc = std::shared_ptr<platform::pty::Process>;

  void readOutput(Proc proc);
  void writeInput(Proc proc);
  void sendOutput();
  void flushFinal(std::string pending);
  // Puts a chunk on the output queue, waiting for room; false after quit.
  bool putOutput(std::string chunk);
  // Sends pending as one data event; true once sent, or dropped by a halt.
  bool sendData(const std::string& pending);
  // Sends unless halted; a failure is logged.
  void emit(std::string_view event, const std::string& data_json);
  // Calls the Sender unless halted (then an error).
  base::Error sendLive(std::string_view event, const std::string& data_json);
  // Cuts pending to the newest max_pending bytes, from a character start.
  void trimPending(std::string& pending) const;
  void raiseQuit();

  Manager& m_;
  const std::string id_;

  std::mutex mu_;  // guards the fields down to writer_ended_
  std::condition_variable input_cv_;
  Proc proc_;  // none until the shell has started
  uint16_t cols_, rows_;
  std::vector<std::string> input_;  // not yet written to the shell
  size_t input_bytes_ = 0;
  bool stopped_ = false;
  bool writer_ended_ = false;  // a write failed: input is dropped from now on

  std::mutex out_mu_;  // guards the output queue
  std::condition_variable out_cv_;
  std::deque<std::string> out_;
  bool out_closed_ = false;  // readOutput has returned

  std::atomic<bool> quit_{false};
  std::once_flag stop_once_;

  // Held over every send, so a halt waits out the send under way and none
  // starts after it.
  std::mutex send_mu_;
  bool halted_ = false;
};

}  // namespace terminal
