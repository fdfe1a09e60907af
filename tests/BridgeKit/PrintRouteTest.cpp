/*
 * Checks the router's print endpoint through the RouterTest fixture, whose fake printer records
 * jobs, status queries and printer lookups. Requests go in through answer(), or through
 * router.handle() when a test must keep a print or status query open. Gate futures handed to the
 * fake printer make it wait, so that requests overlap. The tests cover which refusal a bad body
 * gets and whether the printer is looked up for it, how each printer failure maps to a status and
 * body, the job a good body becomes, the one-print-at-a-time rule, and how a print makes cached
 * status bodies stale.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QPromise>

#include "BridgeKit/Base64.h"
#include "BridgeKit/RouterFixture.h"
#include "PrinterKit/LabelBitmap.h"
#include "PrinterKit/PrinterStatus.h"
#include "PrinterKit/SPPPrinterFailure.h"

namespace BridgeKit {
namespace {

using namespace std::chrono_literals;
using PrinterKit::PrinterStatus;
using PrinterKit::SPPPrinterFailure;
using TestSupport::FakeBridgePrinter;
using TestSupport::runTask;
using TestSupport::runUntil;

// Every answer, refusals and failures included, must carry exactly these headers for the allowed
// origin.
const Headers corsHeaders = jsonHeaders(kOrigin);

// Builds a POST to the print path; the tests vary only the body.
Req printRequest(std::string body) {
  return {.method = "POST", .target = "/v1/print", .body = std::move(body)};
}

// A gate the fake printer waits at until the test opens it.
struct Gate {
  // The promise is started here so the future stays unfinished until open() finishes it; a fake
  // printer given future() waits on it.
  Gate() { promise.start(); }
  QFuture<void> future() { return promise.future(); }
  void open() { promise.finish(); }
  QPromise<void> promise;
};

// Each refusal is checked for its status, code and headers, for whether the printer was looked up,
// and for leaving no print running; no case may reach the printer.
TEST_F(RouterTest, PrintRefusals) {
  // For 12 mm tape, a second labelPng argument of 144 passes and 143 is refused as too short. A
  // first argument of 2836 is refused as too long, while 2835 passes in
  // AnswersWhileALargePrintConverts.
  const std::string ok = labelPng(20, 144);
  const std::string tooShort = labelPng(20, 143);
  const std::string tooLong = labelPng(2836, 144);
  // Valid base64 of bytes that are not a PNG, so this label fails only at the image check.
  const std::string notPng = encodeBase64(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'});
  // Labels past the 51st are not kept, but still checked.
  std::string badPastKept = R"({"tapeMm":12,"labels":[)";
  // Sixty empty-png labels are followed by a bare 0, so the count is already past the limit. The
  // 61st element's wrong type still gives BAD_REQUEST, not TOO_MANY_LABELS.
  for (int i = 0; i < 60; ++i) badPastKept += R"({"png":""},)";
  badPastKept += "0]}";
  // The last three fields have defaults so that positional initializers can stop early; the image
  // cases keep true, true, false.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string code;
    // Body, tape and count problems are refused before any printer lookup. Image problems are
    // found only after a printer is found and is not busy, as "busy before images" shows with an
    // undecodable label.
    bool looksForPrinter = true;
    bool withPrinter = true;
    bool printingElsewhere = false;
  };
  // 50 labels pass and 51 are refused with 413. 12 + 2^32 must not be read as 12, so the tape
  // value is not cut to 32 bits. The first failing label decides the code, and the tape sets the
  // minimum height: 18 mm refuses 215, while 216 prints below.
  const Case cases[] = {
      {"empty body", "", 400, "BAD_REQUEST", false},
      {"not JSON", "tapeMm=12", 400, "BAD_REQUEST", false},
      {"not an object", "[]", 400, "BAD_REQUEST", false},
      {"no tapeMm", R"({"labels":[]})", 400, "BAD_REQUEST", false},
      {"no labels key", R"({"tapeMm":12})", 400, "BAD_REQUEST", false},
      {"tapeMm a text", R"({"tapeMm":"12","labels":[]})", 400, "BAD_REQUEST", false},
      {"tapeMm a fraction", R"({"tapeMm":12.5,"labels":[]})", 400, "BAD_REQUEST", false},
      {"labels an object", R"({"tapeMm":12,"labels":{}})", 400, "BAD_REQUEST", false},
      {"label a text", R"({"tapeMm":12,"labels":["x"]})", 400, "BAD_REQUEST", false},
      {"png a number", R"({"tapeMm":12,"labels":[{"png":5}]})", 400, "BAD_REQUEST", false},
      {"tape before labels", R"({"tapeMm":10,"labels":[]})", 400, "UNSUPPORTED_TAPE", false},
      {"negative tape", printBody(-12, {ok}), 400, "UNSUPPORTED_TAPE", false},
      {"tape that wraps to 12", printBody(12 + (1LL << 32), {ok}), 400, "UNSUPPORTED_TAPE", false},
      {"no labels", printBody(12, {}), 400, "NO_LABELS", false},
      {"51 labels", printBody(12, std::vector<std::string>(51, ok)), 413, "TOO_MANY_LABELS", false},
      {"200000 tiny labels", printBody(12, std::vector<std::string>(200'000, "")), 413,
       "TOO_MANY_LABELS", false},
      {"a bad label past the 51st", badPastKept, 400, "BAD_REQUEST", false},
      {"no printer", printBody(12, {ok}), 503, "NO_PRINTER", true, false},
      {"printing elsewhere", printBody(12, {ok}), 409, "BUSY", true, true, true},
      {"busy before images", printBody(12, {"!"}), 409, "BUSY", true, true, true},
      {"not base64", printBody(12, {ok, "!!!!"}), 400, "BAD_IMAGE"},
      {"data URL", printBody(12, {ok, "data:image/png;base64," + ok}), 400, "BAD_IMAGE"},
      {"line breaks", printBody(12, {ok, ok.substr(0, 76) + "\r\n" + ok.substr(76)}), 400,
       "BAD_IMAGE"},
      {"not a PNG", printBody(12, {ok, notPng}), 400, "BAD_IMAGE"},
      {"too short for the tape", printBody(12, {ok, tooShort}), 400, "IMAGE_TOO_SHORT"},
      {"too long", printBody(12, {ok, tooLong}), 400, "LABEL_TOO_LONG"},
      {"first failure decides", printBody(12, {ok, tooShort, "!!!!"}), 400, "IMAGE_TOO_SHORT"},
      {"tape decides the dots", printBody(18, {labelPng(20, 215)}), 400, "IMAGE_TOO_SHORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hasPrinter = c.withPrinter;
    printer->printingElsewhere = c.printingElsewhere;
    // The counter is read before each answer so that only this request's lookups are counted.
    const int lookups = printerLookups;
    const HTTPResponse a = answer(printRequest(c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(code(a), c.code);
    EXPECT_EQ(a.headers, corsHeaders);
    EXPECT_EQ(printerLookups, lookups + (c.looksForPrinter ? 1 : 0));
    EXPECT_FALSE(router.printing());
  }
  EXPECT_EQ(printer->jobs.size(), 0u);
}

// Each SPPPrinterFailure that the fake throws from its print must become the listed status and
// exact JSON body. Any other exception, here a runtime_error or a thrown int, becomes 500 with
// PRINTER_ERROR.
TEST_F(RouterTest, PrinterFailures) {
  using Problem = PrinterStatus::Problem;
  struct Case {
    std::exception_ptr failure;
    int status;
    std::string body;
  };
  // Wraps a failure as an exception_ptr so the fake can rethrow it when it prints.
  auto failure = [](SPPPrinterFailure f) { return std::make_exception_ptr(f); };
  // A tape mismatch reports loadedMm only when the loaded width is known; with nullopt the field
  // is left out.
  const Case cases[] = {
      {failure(SPPPrinterFailure::notPaired("fc-0f-e7-00-00-01")), 503, R"({"code":"NO_PRINTER"})"},
      {failure(SPPPrinterFailure::openFailed(PrinterKit::kIOReturnTimeout)), 503,
       R"({"code":"PRINTER_ERROR"})"},
      {failure(SPPPrinterFailure::writeFailed(PrinterKit::kIOReturnNotOpen)), 503,
       R"({"code":"PRINTER_ERROR"})"},
      {failure(SPPPrinterFailure::busy(FakeBridgePrinter::ready())), 409, R"({"code":"BUSY"})"},
      {failure(SPPPrinterFailure::problem(Problem::coverOpen)), 409, R"({"code":"COVER_OPEN"})"},
      {failure(SPPPrinterFailure::problem(Problem::noCassette)), 409, R"({"code":"NO_CASSETTE"})"},
      {failure(SPPPrinterFailure::problem(Problem::unknown)), 409, R"({"code":"PRINTER_PROBLEM"})"},
      {failure(SPPPrinterFailure::unknownState(0x07)), 409, R"({"code":"PRINTER_PROBLEM"})"},
      {failure(SPPPrinterFailure::tapeMismatch(18, 12)), 409,
       R"({"code":"TAPE_MISMATCH","loadedMm":18})"},
      {failure(SPPPrinterFailure::tapeMismatch(std::nullopt, 12)), 409,
       R"({"code":"TAPE_MISMATCH"})"},
      {failure(SPPPrinterFailure::unsupportedTape(12)), 400, R"({"code":"UNSUPPORTED_TAPE"})"},
      {failure(SPPPrinterFailure::unreachable()), 503, R"({"code":"PRINTER_UNREACHABLE"})"},
      {failure(SPPPrinterFailure::bluetoothNotReady()), 503, R"({"code":"PRINTER_ERROR"})"},
      {failure(SPPPrinterFailure::noSerialPort()), 503, R"({"code":"PRINTER_ERROR"})"},
      {failure(SPPPrinterFailure::noReply()), 503, R"({"code":"PRINTER_ERROR"})"},
      {failure(SPPPrinterFailure::notATepraPro()), 503, R"({"code":"UNSUPPORTED_PRINTER"})"},
      {failure(SPPPrinterFailure::connectionLost()), 503, R"({"code":"CONNECTION_LOST"})"},
      {failure(SPPPrinterFailure::unconfirmed()), 504, R"({"code":"PRINT_UNCONFIRMED"})"},
      {std::make_exception_ptr(std::runtime_error("x")), 500, R"({"code":"PRINTER_ERROR"})"},
      {std::make_exception_ptr(42), 500, R"({"code":"PRINTER_ERROR"})"},
  };
  const Req print = printRequest(printBody(12, {labelPng(20, 144)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The print fails only after reaching the fake, so each case records exactly one job, and the
    // router must not stay marked as printing after the failure.
    printer->printFailure = c.failure;
    printer->jobs.clear();
    const HTTPResponse a = answer(print);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(text(a.body), c.body);
    EXPECT_EQ(a.headers, corsHeaders);
    EXPECT_EQ(printer->jobs.size(), 1u);
    EXPECT_FALSE(router.printing());
  }
}

// All labels of a request must go to the printer as one job for the requested tape. Each label is
// converted by LabelBitmap::columns with the dot count that tape needs.
TEST_F(RouterTest, PrintsTheConvertedLabelsAsOneJob) {
  struct Case {
    int tapeMm;
    int dots;
    std::vector<std::string> pngs;
  };
  // The 18 mm case mixes heights, including 300, above its 216 dots. The 24 mm case sends 50
  // labels, the most one request may hold.
  const Case cases[] = {
      {18, 216, {labelPng(30, 216), labelPng(7, 300), labelPng(1, 216)}},
      {24, 256, std::vector<std::string>(50, labelPng(3, 256))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tapeMm);
    printer->jobs.clear();
    const HTTPResponse a = answer(printRequest(printBody(c.tapeMm, c.pngs)));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(text(a.body), R"({"printed":)" + std::to_string(c.pngs.size()) + "}");
    EXPECT_EQ(a.headers, corsHeaders);
    ASSERT_EQ(printer->jobs.size(), 1u);
    EXPECT_EQ(printer->jobs[0].tapeMm, c.tapeMm);
    std::vector<PrinterKit::RasterLabel> expected;
    for (const std::string& png : c.pngs) {
      // The expected rasters come from the same decode and conversion, so the job must match them
      // label for label and in order.
      expected.push_back(PrinterKit::LabelBitmap(decodeBase64(png).value()).columns(c.dots));
    }
    EXPECT_TRUE(printer->jobs[0].labels == expected);
  }
}

// The print that goes ahead blocks at the gate inside the fake printer, so the first task to
// finish is the refused one.
TEST_F(RouterTest, OnePrintAtATime) {
  Gate gate;
  printer->printGate = gate.future();
  // The fake's last known status supplies the 12 mm tape that the status answer below must report.
  printer->last = FakeBridgePrinter::ready(12);
  const Req print = printRequest(printBody(12, {labelPng(20, 144)}));

  // Sent together: both bodies decode off the main thread; the first to finish goes ahead.
  QCoro::Task<HTTPResponse> first = router.handle(build(print));
  QCoro::Task<HTTPResponse> second = router.handle(build(print));
  ASSERT_TRUE(runUntil([&] { return first.isReady() || second.isReady(); }));
  const bool firstRefused = first.isReady();
  const std::optional<HTTPResponse> refused = runTask(std::move(firstRefused ? first : second));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(code(*refused), "BUSY");

  // While the accepted one prints: another print is refused, and a status shows the print
  // without asking the printer.
  ASSERT_TRUE(runUntil([&] { return printer->jobs.size() == 1; }));
  EXPECT_EQ(code(answer(print)), "BUSY");
  // A default Req is answered with the status body, whose printer entry is checked here.
  const Json::Value status = json(answer({}));
  ASSERT_NE(status.find("printer"), nullptr);
  EXPECT_EQ(Json::write(*status.find("printer")),
            R"({"connected":true,"name":"SR-MK1 Office","state":"printing","tapeMm":12})");
  // No recorded status timeouts means the printer was not queried; the printing state comes from
  // the router itself.
  EXPECT_TRUE(printer->statusTimeouts.empty());

  gate.open();
  // Opening the gate lets the accepted print finish and answer with its label count.
  const std::optional<HTTPResponse> accepted = runTask(std::move(firstRefused ? second : first));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(text(accepted->body), R"({"printed":1})");
  EXPECT_FALSE(router.printing());

  // Once it has answered, a new print goes ahead.
  EXPECT_EQ(answer(print).status, 200);
  EXPECT_EQ(printer->jobs.size(), 2u);
}

// Converting 50 labels of the largest accepted size takes long enough that the router must already
// report printing, and refuse another print, before any job reaches the printer. The long waits
// allow for slow machines.
TEST_F(RouterTest, AnswersWhileALargePrintConverts) {
  Gate gate;
  printer->printGate = gate.future();
  // As many of the longest labels for the widest tape as one request may hold.
  const Req large = printRequest(printBody(24, std::vector<std::string>(50, labelPng(2835, 256))));
  QCoro::Task<HTTPResponse> print = router.handle(build(large));
  ASSERT_TRUE(runUntil([&] { return router.printing(); }, 60s));

  // The labels convert off the main thread, which answers a status meanwhile: the print has not
  // reached the printer yet.
  const Json::Value status = json(answer({}));
  ASSERT_NE(status.find("printer"), nullptr);
  EXPECT_EQ(Json::write(*status.find("printer")->find("state")), R"("printing")");
  EXPECT_TRUE(printer->jobs.empty());
  // A small valid print sent meanwhile is refused as BUSY.
  EXPECT_EQ(code(answer(printRequest(printBody(12, {labelPng(20, 144)})), 60s)), "BUSY");

  gate.open();
  const std::optional<HTTPResponse> done = runTask(std::move(print), 120s);
  ASSERT_TRUE(done);
  EXPECT_EQ(text(done->body), R"({"printed":50})");
}

// Each recorded status timeout is one printer query. Counting them shows whether a cached status
// body was reused or the printer was asked again.
TEST_F(RouterTest, APrintClearsTheStatusCache) {
  const Req print = printRequest(printBody(12, {labelPng(20, 144)}));

  // A body made before a print is not reused after it, however fresh.
  answer({});
  EXPECT_EQ(answer(print).status, 200);
  answer({});
  // Two queries, not one: the print between the two status requests made the first body stale.
  EXPECT_EQ(printer->statusTimeouts.size(), 2u);

  // Nor is a body whose printer query was under way while a print ran: it may show the printer
  // as it was before the print.
  Gate statusGate;
  printer->statusGate = statusGate.future();
  // Moves the fixture's clock on, so that the body cached by the previous status request is not
  // reused and the slow request must ask the printer.
  now += 100;
  // This status query blocks at statusGate while the print below runs to completion.
  QCoro::Task<HTTPResponse> slow = router.handle(build({}));
  EXPECT_EQ(answer(print).status, 200);  // a status query does not hold a print back
  statusGate.open();
  const std::optional<HTTPResponse> slowAnswer = runTask(std::move(slow));
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->status, 200);
  answer({});
  // The slow query is the third and the last status request the fourth. The slow body, begun
  // before the print ended, was not kept for reuse.
  EXPECT_EQ(printer->statusTimeouts.size(), 4u);
}

}  // namespace
}  // namespace BridgeKit
