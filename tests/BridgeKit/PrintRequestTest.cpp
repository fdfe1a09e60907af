#include "BridgeKit/PrintRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace BridgeKit {
namespace {

using namespace std::literals;

std::optional<PrintRequest> decode(std::string_view body) {
  return PrintRequest::decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

PrintRequest request(std::int64_t tapeMm, std::vector<std::string> pngs) {
  PrintRequest r;
  r.tapeMm = tapeMm;
  for (std::string& png : pngs) r.labels.push_back({std::move(png)});
  return r;
}

struct Case {
  std::string body;
  std::optional<PrintRequest> expected;
};

TEST(PrintRequestTest, DecodesValidBodies) {
  const Case cases[] = {
      {R"({"tapeMm":12,"labels":[{"png":"QUJD"},{"png":"REVG"}]})", request(12, {"QUJD", "REVG"})},
      {" \r\n\t{ \"labels\" : [ ] , \"tapeMm\" : 9 } \n", request(9, {})},
      // Whole numbers in any JSON form; the tape table decides later whether the width exists.
      {R"({"tapeMm":18.0,"labels":[]})", request(18, {})},
      {R"({"tapeMm":1.8e1,"labels":[]})", request(18, {})},
      {R"({"tapeMm":180E-1,"labels":[]})", request(18, {})},
      {R"({"tapeMm":-0.0,"labels":[]})", request(0, {})},
      {R"({"tapeMm":-5,"labels":[]})", request(-5, {})},
      {R"({"tapeMm":9223372036854775807,"labels":[]})", request(INT64_MAX, {})},
      {R"({"tapeMm":-9223372036854775808,"labels":[]})", request(INT64_MIN, {})},
      {R"({"tapeMm":-9.223372036854775808e18,"labels":[]})", request(INT64_MIN, {})},
      // Other keys are ignored at both levels, whatever their value.
      {R"({"tapeMm":24,"copies":3,"labels":[{"png":"","name":null,"x":[1]}],"z":{}})",
       request(24, {""})},
      // The text as JSON means it: escapes are undone, nothing else is checked here.
      {R"({"tapeMm":24,"labels":[{"png":"ab\/c\u0041"},{"png":"not base64 at all\n"}]})",
       request(24, {"ab/cA", "not base64 at all\n"})},
      // A repeated key keeps its last value, at the top and in a label; keys mean their text.
      {R"({"tapeMm":"x","tapeMm":9,"labels":[]})", request(9, {})},
      {R"({"tapeMm":9,"labels":[0],"labels":[{"png":"QQ"}]})", request(9, {"QQ"})},
      {R"({"tapeMm":9,"labels":[{"png":1,"png":"QQ"},{"png":"A","png":"B"}]})",
       request(9, {"QQ", "B"})},
      {R"({"tape\u004dm":9,"labels":[{"p\u006eg":"QQ","pngs":1,"pn":2}]})", request(9, {"QQ"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    EXPECT_EQ(decode(c.body), c.expected);
  }
}

TEST(PrintRequestTest, RefusesInvalidBodies) {
  const std::string_view cases[] = {
      "",
      " ",
      "null",
      "[]",
      R"([{"tapeMm":12,"labels":[]}])",
      R"("{\"tapeMm\":12,\"labels\":[]}")",
      R"({"tapeMm":12,"labels":[]} {})",  // two values
      "{\"tapeMm\":12,\"labels\":[]}\0"sv,
      R"({"tapeMm":12,"labels":[)",
      "{\"tapeMm\":12,\"labels\":[],\"x\":\"\xff\"}",  // invalid UTF-8 in an ignored key
      // Missing keys, or keys in the wrong case.
      "{}",
      R"({"labels":[]})",
      R"({"tapeMm":12})",
      R"({"TapeMm":12,"labels":[]})",
      R"({"tapeMm":12,"Labels":[]})",
      // tapeMm not a whole number.
      R"({"tapeMm":18.5,"labels":[]})",
      R"({"tapeMm":1e-300,"labels":[]})",
      R"({"tapeMm":"18","labels":[]})",
      R"({"tapeMm":true,"labels":[]})",
      R"({"tapeMm":null,"labels":[]})",
      R"({"tapeMm":[18],"labels":[]})",
      R"({"tapeMm":{},"labels":[]})",
      // Whole, but beyond int64.
      R"({"tapeMm":9223372036854775808,"labels":[]})",
      R"({"tapeMm":-9.3e18,"labels":[]})",
      R"({"tapeMm":1e19,"labels":[]})",
      R"({"tapeMm":-1e300,"labels":[]})",
      // labels not a list.
      R"({"tapeMm":12,"labels":null})",
      R"({"tapeMm":12,"labels":{"png":"QUJD"}})",
      R"({"tapeMm":12,"labels":"QUJD"})",
      // A label not an object with a text png; one bad label spoils the request.
      R"({"tapeMm":12,"labels":["QUJD"]})",
      R"({"tapeMm":12,"labels":[null]})",
      R"({"tapeMm":12,"labels":[[{"png":"QUJD"}]]})",
      R"({"tapeMm":12,"labels":[{}]})",
      R"({"tapeMm":12,"labels":[{"PNG":"QUJD"}]})",
      R"({"tapeMm":12,"labels":[{"png":null}]})",
      R"({"tapeMm":12,"labels":[{"png":7}]})",
      R"({"tapeMm":12,"labels":[{"png":["QUJD"]}]})",
      R"({"tapeMm":12,"labels":[{"png":"QUJD"},{"png":false}]})",
      R"({"tapeMm":12,"labels":[{"png":"QUJD"},{"png":"REVG"},1]})",
      R"({"tapeMm":12,"labels":[{"pngs":"QUJD"}]})",
      // The last of a repeated key decides.
      R"({"tapeMm":12,"tapeMm":"12","labels":[]})",
      R"({"tapeMm":12,"labels":[],"labels":[0]})",
      R"({"tapeMm":12,"labels":[{"png":"QUJD","png":0}]})",
      // A bad label does not excuse what follows it from being JSON.
      R"({"tapeMm":12,"labels":[0,x]})",
      R"({"tapeMm":12,"labels":[0,{"png":"\q"}]})",
      R"({"tapeMm":12,"labels":[0],"x":[})",
      R"({"tapeMm":12,"labels":[0]}x)",
  };
  for (std::string_view body : cases) {
    SCOPED_TRACE(std::string(body));
    EXPECT_EQ(decode(body), std::nullopt);
  }
}

// `n` copies of `unit`, separated by commas.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(n * (unit.size() + 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += unit;
  }
  return out;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Bodies of many tiny values, each larger than PrintRequest::largeBody: nothing in them is
// built unless kept, and they decode exactly as a whole-tree reading would.
TEST(PrintRequestTest, DecodesHostileBodiesByContent) {
  constexpr std::size_t n = 600'000;
  const std::string longPng(2 << 20, 'A');
  std::string escapedPng;
  std::string unescapedPng;
  for (int i = 0; i < 400'000; ++i) {
    escapedPng += "Q\\/\\u00e9";
    unescapedPng += "Q/\xC3\xA9";
  }
  const std::vector<std::string> kept(PrintRequest::maxKeptLabels, "");
  // The top object and "x" hold the nested arrays: 2 + 126 is the deepest nesting read.
  const Case cases[] = {
      {R"({"tapeMm":12,"labels":[)" + repeated("0", n) + "]}", std::nullopt},
      {R"({"tapeMm":12,"labels":[)" + repeated("0", n) + R"(],"labels":[{"png":"QQ"}]})",
       request(12, {"QQ"})},
      {R"({"x":[)" + repeated("{}", n) + R"(],"tapeMm":12,"labels":[]})", request(12, {})},
      {R"({"tapeMm":12,"labels":[],"x":[)" + repeated(nested(126), 5000) + "]}", request(12, {})},
      {R"({"tapeMm":12,"labels":[],"x":[)" + repeated(nested(126), 5000) + "," + nested(127) + "]}",
       std::nullopt},
      {"{\"" + std::string(2 << 20, 'k') + R"(":0,)" + repeated(R"("labelsX":[0])", n) +
           R"(,"tapeMm":12,"labels":[]})",
       request(12, {})},
      {R"({"tapeMm":12,"labels":[)" + repeated(R"({"png":""})", n) + "]}",
       request(12, std::vector<std::string>(kept))},
      {R"({"tapeMm":12,"labels":[)" + repeated(R"({"png":""})", n) + R"(,{"png":0}]})",
       std::nullopt},
      {R"({"tapeMm":12,"labels":[)" + repeated(R"({"png":""})", n) + R"(,{"png":""])",
       std::nullopt},
      {R"({"tapeMm":12,"labels":[{"png":")" + longPng + R"("}]})", request(12, {longPng})},
      {R"({"tapeMm":12,"labels":[{"png":")" + escapedPng + R"("}]})", request(12, {unescapedPng})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    ASSERT_GT(c.body.size(), PrintRequest::largeBody);
    EXPECT_EQ(decode(c.body), c.expected);
  }
}

// Observes the decoding gate for its lifetime.
class GateObserver {
 public:
  explicit GateObserver(std::function<void(PrintRequest::GateEvent)> observer) {
    PrintRequest::observeGate(std::move(observer));
  }
  ~GateObserver() { PrintRequest::observeGate({}); }
  GateObserver(const GateObserver&) = delete;
  GateObserver& operator=(const GateObserver&) = delete;
};

std::string largeBody(char fill) {
  return R"({"tapeMm":12,"labels":[{"png":")" + std::string(PrintRequest::largeBody, fill) +
         R"("}]})";
}

TEST(PrintRequestTest, DecodesLargeBodiesOneAtATime) {
  using Event = PrintRequest::GateEvent;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  const auto count = [&](Event e) { return std::count(events.begin(), events.end(), e); };
  const GateObserver observer([&](Event event) {
    std::unique_lock<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
    // The first to enter stays in until the other one is seen waiting, or inside as well.
    if (event == Event::entered) {
      changed.wait(lock, [&] { return count(Event::waiting) > 0 || count(Event::entered) > 1; });
    }
  });
  const std::string bodies[] = {largeBody('A'), largeBody('B')};
  std::optional<PrintRequest> decoded[2];
  {
    const std::jthread a([&] { decoded[0] = decode(bodies[0]); });
    const std::jthread b([&] { decoded[1] = decode(bodies[1]); });
  }
  // One waited, and each decode left before the next entered.
  EXPECT_EQ(count(Event::waiting), 1);
  std::erase(events, Event::waiting);
  EXPECT_EQ(events, (std::vector{Event::entered, Event::leaving, Event::entered, Event::leaving}));
  EXPECT_EQ(decoded[0], request(12, {std::string(PrintRequest::largeBody, 'A')}));
  EXPECT_EQ(decoded[1], request(12, {std::string(PrintRequest::largeBody, 'B')}));
}

TEST(PrintRequestTest, GateIsFreedWhenItsHolderThrows) {
  {
    const GateObserver observer([](PrintRequest::GateEvent event) {
      if (event == PrintRequest::GateEvent::entered) throw std::runtime_error("holder fails");
    });
    // Small bodies never reach the gate.
    EXPECT_EQ(decode(R"({"tapeMm":12,"labels":[]})"), request(12, {}));
    EXPECT_THROW(decode(largeBody('A')), std::runtime_error);
    EXPECT_THROW(decode(largeBody('A')), std::runtime_error);
  }
  EXPECT_EQ(decode(largeBody('A')), request(12, {std::string(PrintRequest::largeBody, 'A')}));
}

}  // namespace
}  // namespace BridgeKit
