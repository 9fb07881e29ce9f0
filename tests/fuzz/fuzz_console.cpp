// What reaches the bench console from outside: any client of the broker may
// publish on the topics it follows, any local program may connect to its
// port, and the trace is a file. Any bytes must leave it without a crash, a
// leak or an unbounded state.
//
// The first byte picks the way in; the rest is the input:
//   0  a broker message: the topic up to the first line feed, the payload after
//   1  trace lines
//   2  what a connection sends, handed to the request parser in two pieces
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/console_board.h"
#include "console/console_broker.h"
#include "console/console_http.h"
#include "console/console_state.h"
#include "tests/fuzz/fuzz_sandbox.h"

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
      http_request r;
      while (http_request_parse(buffer, &r) == http_parse::done) {
      }
      buffer += in.substr(in.size() / 2);
      while (http_request_parse(buffer, &r) == http_parse::done) {
        if (r.body.size() > 16 * 1024) __builtin_trap();
      }
      break;
    }
  }
  state_replay();
  state_reset();
  return 0;
}
