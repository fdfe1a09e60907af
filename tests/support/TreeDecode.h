#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "BridgeKit/PrintRequest.h"
#include "Json/Value.h"

namespace TestSupport {

// A print request read the plain way: the whole body as a JSON tree, then the request taken from
// it, every label kept, each png text moved out of the tree. The reference PrintRequest::decode
// must agree with (up to the labels it does not keep), and the decode whose memory the pull
// reader's is measured against.
inline std::optional<BridgeKit::PrintRequest> treeDecode(std::string_view body) {
  std::optional<Json::Value> document = Json::parse(body);
  Json::Object* object = document ? document->asObject() : nullptr;
  if (object == nullptr) return std::nullopt;
  const auto tape = object->find("tapeMm");
  const auto labels = object->find("labels");
  if (tape == object->end() || labels == object->end()) return std::nullopt;
  Json::Array* elements = labels->second.asArray();
  if (elements == nullptr) return std::nullopt;
  BridgeKit::PrintRequest request;
  if (const std::int64_t* i = tape->second.asInt()) {
    request.tapeMm = *i;
  } else if (const double* d = tape->second.asDouble(); d != nullptr && std::trunc(*d) == *d &&
                                                        *d >= -9223372036854775808.0 &&
                                                        *d < 9223372036854775808.0) {
    request.tapeMm = static_cast<std::int64_t>(*d);
  } else {
    return std::nullopt;
  }
  request.labels.reserve(elements->size());
  for (Json::Value& element : *elements) {
    Json::Object* label = element.asObject();
    const auto png = label == nullptr ? Json::Object::iterator{} : label->find("png");
    std::string* text = label == nullptr || png == label->end() ? nullptr : png->second.asString();
    if (text == nullptr) return std::nullopt;
    request.labels.push_back({std::move(*text)});
  }
  return request;
}

}  // namespace TestSupport
