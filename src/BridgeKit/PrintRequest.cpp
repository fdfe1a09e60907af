#include "BridgeKit/PrintRequest.h"

#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include "Json/Reader.h"
#include "Json/Value.h"

namespace BridgeKit {

namespace {

using Kind = Json::Reader::Kind;

std::mutex gate;                                        // held by the running large decode
std::function<void(PrintRequest::GateEvent)> observer;  // see observeGate

void notify(PrintRequest::GateEvent event) {
  if (observer) observer(event);
}

// The value as an int64 when it is a number whose value is a whole number in range.
std::optional<std::int64_t> integral(const Json::Value& value) {
  if (const std::int64_t* i = value.asInt()) return *i;
  const double* d = value.asDouble();
  // 2^63 is the first double past int64; the reader yields only finite doubles.
  if (d == nullptr || std::trunc(*d) != *d || *d < -9223372036854775808.0 ||
      *d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

// Each reads the next value in full; empty when it is not what the key requires (or the reader
// failed, which decode finds at its end).
std::optional<std::int64_t> tapeMm(Json::Reader& reader) {
  if (reader.peek() != Kind::number) {
    reader.skip();
    return std::nullopt;
  }
  const std::optional<Json::Value> number = reader.number();
  return number ? integral(*number) : std::nullopt;
}

std::optional<std::string> png(Json::Reader& reader) {
  if (reader.peek() != Kind::object) {
    reader.skip();
    return std::nullopt;
  }
  std::optional<std::string> text;
  for (bool more = reader.beginObject(); more; more = reader.nextMember()) {
    if (reader.key(3) != "png") {
      reader.skip();
      continue;
    }
    text.reset();
    if (reader.peek() == Kind::string) {
      text = reader.string();
    } else {
      reader.skip();
    }
  }
  if (reader.failed()) return std::nullopt;
  return text;
}

std::optional<std::vector<PrintRequest::Label>> labels(Json::Reader& reader) {
  if (reader.peek() != Kind::array) {
    reader.skip();
    return std::nullopt;
  }
  std::vector<PrintRequest::Label> kept;
  bool good = true;
  for (bool more = reader.beginArray(); more; more = reader.nextElement()) {
    if (!good) {
      reader.skip();
      continue;
    }
    std::optional<std::string> text = png(reader);
    if (!text) {
      // The array is still read to its end: the body must be well-formed whatever it holds,
      // and a later "labels" replaces this one.
      good = false;
      kept = {};
    } else if (kept.size() < PrintRequest::maxKeptLabels) {
      kept.push_back(PrintRequest::Label{std::move(*text)});
    }
  }
  if (!good || reader.failed()) return std::nullopt;
  return kept;
}

std::optional<PrintRequest> read(std::string_view text) {
  Json::Reader reader(text);
  if (reader.peek() != Kind::object) return std::nullopt;
  std::optional<std::int64_t> tape;
  std::optional<std::vector<PrintRequest::Label>> kept;
  for (bool more = reader.beginObject(); more; more = reader.nextMember()) {
    const std::optional<std::string> key = reader.key(6);
    if (key == "tapeMm") {
      tape = tapeMm(reader);
    } else if (key == "labels") {
      kept.reset();  // the earlier labels are dropped before the new ones are built
      kept = labels(reader);
    } else {
      reader.skip();
    }
  }
  if (!reader.finish() || !tape || !kept) return std::nullopt;
  PrintRequest request;
  request.tapeMm = *tape;
  request.labels = std::move(*kept);
  return request;
}

}  // namespace

std::optional<PrintRequest> PrintRequest::decode(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (body.size() <= largeBody) return read(text);

  std::unique_lock<std::mutex> held(gate, std::try_to_lock);
  if (!held.owns_lock()) {
    notify(GateEvent::waiting);
    held.lock();
  }
  notify(GateEvent::entered);
  std::optional<PrintRequest> request = read(text);
  notify(GateEvent::leaving);
  return request;
}

void PrintRequest::observeGate(std::function<void(GateEvent)> o) { observer = std::move(o); }

}  // namespace BridgeKit
