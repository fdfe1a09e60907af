/*
 * Makes browsers trust a certificate by running NSS's certutil against each NSS database found
 * under the home directory. run() starts certutil on one database and returns its exit status and
 * standard output. entries() turns the output of certutil -L -n into pairs of fingerprint and SSL
 * trust letters, which trust(), trustedIn() and trust()'s undo step compare against. trust() lists
 * every database before changing any, then replaces what each holds under the nickname;
 * isTrusted() and remove() walk the same databases() list. The certutil path is looked up again at
 * each public call, and only the home and tool paths are kept between calls.
 */
#include "BridgeKit/linux/NSSBrowserTrust.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtDebug>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "Base/Require.h"
#include "BridgeKit/Crypto.h"

namespace BridgeKit {

namespace {

// A busy or hung database must not block the caller for ever.
constexpr int kToolTimeoutMs = 60'000;

// A directory counts as an NSS database only when it holds cert9.db; a filesystem error counts as
// no database rather than throwing.
bool hasDatabase(const std::filesystem::path& directory) {
  std::error_code error;
  return std::filesystem::is_regular_file(directory / "cert9.db", error);
}

// Strips spaces, tabs and carriage returns at both ends, e.g. "  Trusted CA\r" becomes "Trusted
// CA"; a line of only those characters becomes "".
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The SSL trust letters of certutil's description of one flag, or "" for others.
const char* sslLetter(const std::string& line) {
  // Each description maps to one letter, so a block's letters follow the order in which certutil
  // prints its flags, e.g. "Valid CA" then "Trusted CA" give "cC".
  if (line == "Trusted CA") return "C";
  if (line == "Trusted") return "P";
  if (line == "Valid CA") return "c";
  if (line == "Valid Peer" || line == "Terminal Record") return "p";
  if (line == "Trusted Client CA") return "T";
  if (line == "User") return "u";
  if (line == "Warning when sending") return "w";
  return "";
}

}  // namespace

struct NSSBrowserTrust::Run {
  // certutil's exit code, or statusToolMissing when it could not be started, or statusToolFailed
  // when it hung or crashed; output is empty in both of those cases.
  std::int32_t status;
  std::string output;
};

struct NSSBrowserTrust::Entry {
  std::string sha256;  // lower-case hex, no separators
  std::string ssl;     // certutil's SSL trust letters, e.g. "CPcp"
};

NSSBrowserTrust::NSSBrowserTrust(std::string home, std::string certutil)
    : home_(std::move(home)), certutil_(std::move(certutil)) {
  // The Firefox and Chromium paths are built by appending to home_, so a relative home would make
  // them depend on the working directory.
  KELM_REQUIRE(!home_.empty() && home_.front() == '/');
}

const char* NSSBrowserTrust::missingToolText() {
  return "certutil was not found: install the package libnss3-tools (apt install libnss3-tools) "
         "so that browsers can be told to trust the certificate.";
}

std::string NSSBrowserTrust::certutil() const {
  // An explicit path is used only while it names an executable; otherwise the result is empty and
  // callers treat certutil as missing, without falling back to PATH.
  if (!certutil_.empty()) {
    return QFileInfo(QString::fromStdString(certutil_)).isExecutable() ? certutil_ : std::string();
  }
  return QStandardPaths::findExecutable(QStringLiteral("certutil")).toStdString();
}

std::vector<std::string> NSSBrowserTrust::databases() const {
  namespace fs = std::filesystem;
  const fs::path home(home_);
  std::vector<std::string> result;
  for (const fs::path& chromium :
       {home / ".pki/nssdb", home / "snap/chromium/current/.pki/nssdb"}) {
    // Chromium databases come first, so ~/.pki/nssdb, which trust() creates, is always the first
    // entry when it exists.
    if (hasDatabase(chromium)) result.push_back(chromium.string());
  }
  for (const fs::path& root : {home / ".mozilla/firefox", home / ".config/mozilla/firefox",
                               home / "snap/firefox/common/.mozilla/firefox"}) {
    std::error_code error;
    std::vector<std::string> profiles;
    // A missing or unreadable Firefox root sets `error` and ends the loop with no profiles,
    // instead of throwing.
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      std::error_code kindError;
      if (it->is_directory(kindError) && hasDatabase(it->path())) {
        profiles.push_back(it->path().string());
      }
    }
    // Sorting gives a fixed order, since directory_iterator yields entries in no set order.
    std::sort(profiles.begin(), profiles.end());
    result.insert(result.end(), profiles.begin(), profiles.end());
  }
  return result;
}

NSSBrowserTrust::Run NSSBrowserTrust::run(const std::string& tool, const std::string& database,
                                          std::vector<std::string> args,
                                          const std::vector<std::uint8_t>& input) const {
  QStringList arguments{QStringLiteral("-d"), QString::fromStdString("sql:" + database)};
  for (const std::string& arg : args) arguments << QString::fromStdString(arg);
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // A C locale keeps certutil's messages untranslated, which entries() and sslLetter() compare as
  // fixed English text.
  environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  process.setProcessEnvironment(environment);
  process.start(QString::fromStdString(tool), arguments);
  if (!process.waitForStarted(kToolTimeoutMs)) return {statusToolMissing, {}};
  if (!input.empty()) {
    process.write(reinterpret_cast<const char*>(input.data()), static_cast<qint64>(input.size()));
  }
  // Closing stdin gives certutil end-of-file after the certificate bytes, or at once when there
  // are none, so a call that reads stdin does not wait until the timeout.
  process.closeWriteChannel();
  if (!process.waitForFinished(kToolTimeoutMs)) {
    process.kill();
    // The killed process is waited for so that it is reaped before `process` is destroyed.
    process.waitForFinished(kToolTimeoutMs);
    return {statusToolFailed, {}};
  }
  if (process.exitStatus() != QProcess::NormalExit) return {statusToolFailed, {}};
  return {process.exitCode(), process.readAllStandardOutput().toStdString()};
}

std::vector<NSSBrowserTrust::Entry> NSSBrowserTrust::entries(const std::string& tool,
                                                             const std::string& database,
                                                             std::string_view nickname) const {
  // certutil -L -n prints one "Certificate:" block per certificate under the nickname (and fails
  // when there is none); each block holds its SHA-256 fingerprint on the line after
  // "Fingerprint (SHA-256):" and one line per SSL trust flag between "SSL Flags:" and
  // "Email Flags:".
  const Run listed = run(tool, database, {"-L", "-n", std::string(nickname)});
  std::vector<Entry> result;
  // A non-zero status, including when nothing is stored under the nickname, yields no entries.
  if (listed.status != 0) return result;
  enum class Section { none, fingerprint, ssl } section = Section::none;
  std::size_t start = 0;
  while (start < listed.output.size()) {
    std::size_t end = listed.output.find('\n', start);
    if (end == std::string::npos) end = listed.output.size();
    const std::string_view raw(listed.output.data() + start, end - start);
    start = end + 1;
    const std::string line = trim(raw);
    // Only a line that starts with "Certificate:" before any indentation opens a new entry; lines
    // before the first one are ignored.
    if (raw.starts_with("Certificate:")) {
      result.emplace_back();
      section = Section::none;
    } else if (result.empty()) {
      continue;
    } else if (line == "Fingerprint (SHA-256):") {
      section = Section::fingerprint;
    } else if (section == Section::fingerprint) {
      for (char c : line) {
        // Colons are dropped and A to F lowered, so "AB:0F:..." becomes "ab0f...", the lower-case
        // form that Entry holds.
        if (c != ':') result.back().sha256 += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
      }
      section = Section::none;
    } else if (line == "SSL Flags:") {
      section = Section::ssl;
    } else if (line == "Email Flags:" || line == "Object Signing Flags:") {
      section = Section::none;
    } else if (section == Section::ssl) {
      result.back().ssl += sslLetter(line);
    }
  }
  return result;
}

void NSSBrowserTrust::removeAll(const std::string& tool, const std::string& database,
                                std::string_view nickname) const {
  // certutil deletes one certificate per call; a database holds a handful at most.
  for (int i = 0; i < 64; ++i) {
    if (run(tool, database, {"-D", "-n", std::string(nickname)}).status != 0) break;
  }
}

// Returns 0 when the database exists or was made, an errno value when a directory could not be
// made, or certutil's status for -N.
std::int32_t NSSBrowserTrust::ensureChromiumDatabase(const std::string& tool) const {
  const std::filesystem::path pki = std::filesystem::path(home_) / ".pki";
  const std::filesystem::path database = pki / "nssdb";
  if (hasDatabase(database)) return 0;
  for (const auto& directory : {pki, database}) {
    // EEXIST is accepted, so an existing ~/.pki with no nssdb in it only gets nssdb created; each
    // directory is made with mode 0700.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return run(tool, database.string(), {"-N", "--empty-password"}).status;
}

std::int32_t NSSBrowserTrust::trust(std::span<const std::uint8_t> der, std::string_view nickname) {
  const std::string tool = certutil();
  if (tool.empty()) {
    qWarning("%s", missingToolText());
    return statusToolMissing;
  }
  // Making ~/.pki/nssdb first puts it into databases() below, so the certificate lands there too.
  if (const std::int32_t status = ensureChromiumDatabase(tool); status != 0) return status;
  const std::string fingerprint = Crypto::hex(Crypto::sha256(der));
  const std::vector<std::uint8_t> certificate(der.begin(), der.end());

  // Read every database before changing any: a locked or broken one fails here.
  struct Prior {
    std::string database;
    std::optional<std::string> ssl;  // this certificate's SSL flags, when it was there
  };
  std::vector<Prior> priors;
  for (const std::string& database : databases()) {
    // A plain -L listing of each database detects a locked or broken one before anything has been
    // changed.
    if (const Run listed = run(tool, database, {"-L"}); listed.status != 0) return listed.status;
    Prior prior{database, std::nullopt};
    for (const Entry& entry : entries(tool, database, nickname)) {
      // Only this certificate's earlier flags are recorded; other certificates under the nickname
      // are not.
      if (entry.sha256 == fingerprint) prior.ssl = entry.ssl;
    }
    priors.push_back(std::move(prior));
  }

  // Older certificates under the same nickname are our own leftovers: each database ends up
  // with this certificate alone under it, so that NSS's lookups by nickname find it.
  for (std::size_t i = 0; i < priors.size(); ++i) {
    removeAll(tool, priors[i].database, nickname);
    const Run added = run(tool, priors[i].database,
                          {"-A", "-n", std::string(nickname), "-t", trustFlags}, certificate);
    if (added.status == 0) continue;
    // Every database handled so far, the failing one included, is emptied under the nickname, and
    // this certificate is added back with its earlier SSL letters plus ",," (no email or
    // object-signing trust) where it had been present; then the failing status is returned.
    for (std::size_t j = 0; j <= i; ++j) {
      removeAll(tool, priors[j].database, nickname);
      if (priors[j].ssl) {
        run(tool, priors[j].database,
            {"-A", "-n", std::string(nickname), "-t", *priors[j].ssl + ",,"}, certificate);
      }
    }
    return added.status;
  }
  return 0;
}

bool NSSBrowserTrust::isTrusted(std::span<const std::uint8_t> der, std::string_view nickname) {
  const std::string tool = certutil();
  if (tool.empty()) return false;
  {
    struct X509Deleter {
      void operator()(X509* x) const { X509_free(x); }
    };
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Deleter> parsed(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    const bool forLoopback = parsed && X509_check_ip_asc(parsed.get(), "127.0.0.1", 0) == 1;
    // d2i_X509 and X509_check_ip_asc may leave entries on OpenSSL's error queue; clearing it here
    // keeps them from showing up in a later, unrelated OpenSSL call on this thread.
    ERR_clear_error();
    if (!forLoopback) return false;
  }
  // Since databases() lists ~/.pki/nssdb whenever it holds cert9.db, this check makes the loop
  // below test at least one database.
  if (!hasDatabase(std::filesystem::path(home_) / ".pki/nssdb")) return false;
  for (const std::string& database : databases()) {
    if (!trustedIn(tool, database, der, nickname)) return false;
  }
  return true;
}

bool NSSBrowserTrust::isTrustedIn(const std::string& database, std::span<const std::uint8_t> der,
                                  std::string_view nickname) const {
  const std::string tool = certutil();
  return !tool.empty() && trustedIn(tool, database, der, nickname);
}

bool NSSBrowserTrust::trustedIn(const std::string& tool, const std::string& database,
                                std::span<const std::uint8_t> der,
                                std::string_view nickname) const {
  const std::string fingerprint = Crypto::hex(Crypto::sha256(der));
  bool found = false;
  for (const Entry& entry : entries(tool, database, nickname)) {
    // Trust requires both C and P among the SSL letters of an entry whose fingerprint matches this
    // certificate.
    if (entry.sha256 == fingerprint && entry.ssl.find('C') != std::string::npos &&
        entry.ssl.find('P') != std::string::npos) {
      found = true;
    }
  }
  // NSS's own verdict: valid now, signature, key usage and trust for an SSL server.
  return found && run(tool, database, {"-V", "-n", std::string(nickname), "-u", "V"}).status == 0;
}

// Does nothing when certutil is missing, and reports no failure otherwise.
void NSSBrowserTrust::remove(std::span<const std::string_view> nicknames) {
  const std::string tool = certutil();
  if (tool.empty()) return;
  for (const std::string& database : databases()) {
    for (std::string_view nickname : nicknames) removeAll(tool, database, nickname);
  }
}

}  // namespace BridgeKit
