// What reaches the bench console from outside: any client of the broker may
// publish on the topics it follows, any local program may connect to its
// port, and the trace is a file. Any bytes must leave it without a crash, a
// leak or an unbounded state.
//
// The first byte picks the way in; the rest is the input:
//   0  a broker message: the topic up to the first line feed, the payload after
//   1  trace lines
//   2  what a connection sends, handed to the request parser in two pieces;
//      every request it takes is checked against the framing rules
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <string>

#include "console/console_board.h"
#include "console/console_broker.h"
#include "console/console_http.h"
#include "console/console_state.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The framing rules, checked on the bytes the parser took as one request, by
// a reading of their own: one head, every line ended by CR LF and no CR or LF
// elsewhere, at most one Content-Length, Host, Origin and Content-Type, no
// Transfer-Encoding, and the body exactly what is left.
void check_taken(const std::string& taken, const http_request& r) {
  const size_t end = taken.find("\r\n\r\n");
  if (end == std::string::npos) __builtin_trap();
  std::string head = taken.substr(0, end + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (count_of(head, "\r") != count_of(head, "\r\n") || count_of(head, "\n") != count_of(head, "\r\n")) {
    __builtin_trap();
  }
  for (const char* once : {"\r\ncontent-length:", "\r\nhost:", "\r\norigin:", "\r\ncontent-type:"}) {
    if (count_of(head, once) > 1) __builtin_trap();
  }
  if (count_of(head, "\r\ntransfer-encoding:") != 0) __builtin_trap();
  if (r.body.size() != taken.size() - end - 4 || r.body.size() > 16 * 1024) __builtin_trap();
}

// Takes every whole request off the buffer, as a connection does.
void take_requests(std::string& buffer) {
  http_request r;
  for (;;) {
    const size_t before = buffer.size();
    const std::string copy = buffer;
    if (http_request_parse(buffer, &r) != http_parse::done) return;
    if (buffer.size() >= before || copy.compare(before - buffer.size(), std::string::npos, buffer) != 0) {
      __builtin_trap();  // it must take a prefix, and something
    }
    check_taken(copy.substr(0, before - buffer.size()), r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_sandbox_enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const size_t nl = in.find('\n');
      broker_message(in.substr(0, nl), nl == std::string::npos ? std::string() : in.substr(nl + 1));
      break;
    }
    case 1: {
      board_trace b{"12020300000001", {}, 0};
      size_t start = 0;
      for (size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
        board_trace_line(b, in.substr(start, nl - start));
      }
      board_trace_line(b, in.substr(start));
      break;
    }
    case 2: {
      std::string buffer = in.substr(0, in.size() / 2);
      take_requests(buffer);
      buffer += in.substr(in.size() / 2);
      take_requests(buffer);
      break;
    }
  }
  state_replay();
  state_reset();
  return 0;
}
