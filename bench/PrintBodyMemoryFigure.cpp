// The memory and time PrintRequest::decode takes for the worst print bodies of 32 MiB, each
// decoded in a fresh process: many tiny values in the labels, in ignored keys and nested to the
// depth limit, long ignored keys, many tiny labels, and one 32 MiB png text. Beside each, the same
// body read as a whole JSON tree first (Json::parse, then the request taken from the tree), the
// way it was decoded before the pull reader.
//
// Peak heap: the most bytes allocated at once during the decode beyond what was live before it
// (the body itself is not counted), from a counting operator new. Peak RSS: the rise of the
// process's resident high-water mark over its resident size before the decode (Linux
// clear_refs). Both are given against the body's size; the target is peak heap + body <= 3 x body.
//
// Usage: PrintBodyMemoryFigure            all bodies, both decoders, one child process each
//        PrintBodyMemoryFigure CASE KIND  one body (index) with one decoder (pull | tree)
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BridgeKit/PrintRequest.h"
#include "support/TreeDecode.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const std::size_t now = liveBytes += malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}

void* allocate(std::size_t n) {
  void* p = counted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = counted(std::aligned_alloc(align, (n + align - 1) / align * align));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using BridgeKit::PrintRequest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t limit = std::size_t{32} << 20;

// `head`, then as many `unit`s (comma-separated, made by `unit(i)`) as fit with `tail` in 32 MiB.
std::string fill(std::string_view head, const std::function<std::string(std::size_t)>& unit,
                 std::string_view tail) {
  std::string body(head);
  body.reserve(limit);
  for (std::size_t i = 0;; ++i) {
    const std::string u = (i == 0 ? "" : ",") + unit(i);
    if (body.size() + u.size() + tail.size() > limit) break;
    body += u;
  }
  body += tail;
  return body;
}

std::string base64Text(std::size_t n, std::string_view slash) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() + slash.size() < n; ++i) {
    const char c = alphabet[(i * 7) % alphabet.size()];
    if (c == '/') {
      out += slash;
    } else {
      out += c;
    }
  }
  return out;
}

struct Body {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Body>& bodies() {
  static const std::vector<Body> all = {
      {"zeros in labels",
       [] { return fill(R"({"tapeMm":12,"labels":[)", [](std::size_t) { return "0"; }, "]}"); }},
      {"{} in an ignored key",
       [] {
         return fill(R"({"x":[)", [](std::size_t) { return "{}"; },
                     R"(],"tapeMm":12,"labels":[]})");
       }},
      {"[] nested to the limit",
       [] {
         const std::string nested = std::string(126, '[') + std::string(126, ']');
         return fill(R"({"tapeMm":12,"labels":[],"x":[)", [&](std::size_t) { return nested; },
                     "]}");
       }},
      {"distinct ignored keys",
       [] {
         return fill(
             R"({"tapeMm":12,"labels":[],)",
             [](std::size_t i) { return "\"key-" + std::to_string(i) + "-padding-padding\":0"; },
             "}");
       }},
      {"one 32 MiB ignored key",
       [] {
         std::string body =
             "{\"" + std::string(limit - 64, 'k') + R"(":0,"tapeMm":12,"labels":[]})";
         return body;
       }},
      {"{\"png\":\"\"} labels",
       [] {
         return fill(R"({"tapeMm":12,"labels":[)", [](std::size_t) { return R"({"png":""})"; },
                     "]}");
       }},
      {"one 32 MiB png",
       [] {
         return R"({"tapeMm":12,"labels":[{"png":")" + base64Text(limit - 64, "/") + R"("}]})";
       }},
      {"one 32 MiB png, \\/ escaped",
       [] {
         return R"({"tapeMm":12,"labels":[{"png":")" + base64Text(limit - 64, "\\/") + R"("}]})";
       }},
  };
  return all;
}

// A "Vm…:" figure of /proc/self/status in bytes.
std::size_t statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

int child(std::size_t index, std::string_view kind) {
  const Body& b = bodies().at(index);
  std::vector<std::uint8_t> body;
  {
    const std::string text = b.make();
    body.assign(text.begin(), text.end());
  }
  malloc_trim(0);
  const std::size_t rssBefore = statusBytes("VmRSS:");
  bool rssReset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    rssReset = clear.good();
  }
  const std::size_t heapBefore = liveBytes.load();
  peakBytes = heapBefore;

  const auto start = Clock::now();
  const std::optional<PrintRequest> request =
      kind == "tree" ? TestSupport::treeDecode(std::string_view(
                           reinterpret_cast<const char*>(body.data()), body.size()))
                     : PrintRequest::decode(body);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const double n = static_cast<double>(body.size());
  const double heap = static_cast<double>(peakBytes.load() - heapBefore);
  const double rss = static_cast<double>(statusBytes("VmHWM:")) - static_cast<double>(rssBefore);
  const std::string outcome =
      request ? "accepted, " + std::to_string(request->labels.size()) + " labels kept" : "refused";
  std::printf("| %-28s | %5.1f | %-4s | %-24s | %8.0f | %8.1f | %5.2f | %8.1f%s | %5.2f |\n",
              b.name, n / 1048576.0, std::string(kind).c_str(), outcome.c_str(), ms,
              heap / 1048576.0, heap / n, rss / 1048576.0, rssReset ? "" : "?", rss / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return child(std::stoul(argv[1]), argv[2]);
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string self =
      length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv[0];
  std::printf(
      "| body (32 MiB)                | MiB   | kind | outcome                  | ms       | "
      "heap MiB | xbody | RSS MiB  | xbody |\n"
      "|------------------------------|-------|------|--------------------------|----------|"
      "----------|-------|----------|-------|\n");
  std::fflush(stdout);
  for (std::size_t i = 0; i < bodies().size(); ++i) {
    for (const char* kind : {"pull", "tree"}) {
      // A fresh process per decode, so that no run inherits another's heap or high-water mark.
      const std::string command = self + " " + std::to_string(i) + " " + kind;
      if (std::system(command.c_str()) != 0) {
        std::printf("| %-28s | child failed (%s)\n", bodies()[i].name, kind);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
