#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PrinterKit/TepraPro.h"

namespace BridgeKit {

// The JSON body of POST /v1/print: {"tapeMm": <integer>, "labels": [{"png": <base64>}, ...]}.
// Other keys, at the top and in each label, are ignored.
struct PrintRequest {
  struct Label {
    std::string png;  // the PNG file in base64, as sent; checked only when converted
    bool operator==(const Label&) const = default;
  };

  // Labels past this many are checked like the others but not kept: a request with more labels
  // than the printer takes is refused for their number alone, and keeping millions of tiny ones
  // would take many times the body's size.
  static constexpr std::size_t maxKeptLabels = PrinterKit::TepraPro::maxLabels + 1;

  // Bodies larger than this decode one at a time, process-wide: such a decode waits, blocking its
  // thread, while another one runs. Call decode off the main thread for them.
  static constexpr std::size_t largeBody = std::size_t{1} << 20;

  std::int64_t tapeMm = 0;
  std::vector<Label> labels;  // in printing order, at most maxKeptLabels; may be empty

  // Empty when the body is not one JSON value (an empty body included), is not an object, a
  // required key is missing or a value has the wrong type: "tapeMm" must be a number with an
  // integral value within int64 (18, 18.0 and 1.8e1 alike; not 18.5, "18", true or null),
  // "labels" an array, each of its elements an object whose "png" is a string. A repeated key
  // keeps its last value, at the top and in a label alike.
  // Only tapeMm and the png texts are built: other values are checked and skipped, and the
  // labels are read one by one, so a bad one ends their building at once. Beyond the body, a
  // decode holds little more than the png texts it keeps.
  static std::optional<PrintRequest> decode(std::span<const std::uint8_t> body);

  // What a decode of a large body does at the gate: it finds it taken (and waits), it holds it,
  // it is about to leave it.
  enum class GateEvent { waiting, entered, leaving };
  // Test seam: `observer` is called on the decoding thread for every gate event until it is
  // replaced; an empty one observes nothing. Exceptions it throws leave decode with the gate
  // free. REQUIRES: no decode runs while it is replaced.
  static void observeGate(std::function<void(GateEvent)> observer);

  bool operator==(const PrintRequest&) const = default;
};

}  // namespace BridgeKit
