/*
 * Fetches a release feed over https, picks out a newer version, downloads its package, verifies
 * the minisign signature and keeps the package in memory until it is installed. CheckByHand and
 * Loop both take check_lock_ and call CheckLocked, which runs FetchLimited, ReadFeed,
 * VerifyMinisign and CheckSignedVersion so that pending_ is filled only after they have all
 * succeeded. pending_mutex_ guards that package and is not held during a download. InstallPending
 * verifies the kept bytes again and hands them to an Installer; FileInstaller writes them to a new
 * file, starts it and ends the program.
 */
#include "app/src/updates.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/codec.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace brindlex::app {
namespace {

constexpr size_t kFeedLimit = 64 * 1024;
constexpr Duration kFeedTime = 30s;
constexpr size_t kPackageLimit = 100 * 1024 * 1024;
constexpr Duration kPackageTime = 1800s;
constexpr Duration kReadTime = 30s;
constexpr int kMaxRedirects = 5;

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: VerifyMinisign cuts it off by its length, and what
// remains must be exactly the text that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

const Error kErrNotSigned{"the package's signature does not match the update key"};
const Error kErrTooLong{"the answer is too long"};

// The text of a minisign file, given as it is or in Base64.
std::string MinisignText(std::string_view given) {
  const std::string_view trimmed = TrimSpace(given);
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  // A bare key line is valid Base64 too, so a decoding counts only when it starts like a minisign
  // file.
  for (const Base64 variant : {Base64::kStandard, Base64::kRawStandard}) {
    if (Result<ByteVector> decoded = Base64Decode(trimmed, variant);
        decoded && AsText(*decoded).starts_with(kUntrusted)) {
      return std::string(AsText(*decoded));
    }
  }
  // Neither form matched. The trimmed text goes back for the caller to judge, which is how a bare
  // key line reaches ParseMinisignKey.
  return std::string(trimmed);
}

// The views point into `text`, so callers keep that string in a local while they use the lines.
// Dropping the carriage return lets a file with Windows line ends verify, since the trusted
// comment is part of the signed bytes.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// `pre` is empty for a release. Build metadata is checked but not kept, so 0.2.0+a and 0.2.0+b
// compare as equal.
struct SemVer {
  std::array<uint64_t, 3> core{};
  std::vector<std::string> pre;
};

bool IsIdentifier(std::string_view part) {
  // The test for an empty part is needed because all_of holds for an empty range; without it
  // "0.2.0-" would pass.
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Pre-release and build identifiers are letters, digits and hyphens only, so that the version,
// which names the installer's file, can hold no separator of a path.
Result<SemVer> ParseSemVer(std::string_view text) {
  const Error invalid = Errorf("{} is not a version", Quote(text));
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part is cut off first because it may hold hyphens: in 0.2.0+a-b the hyphen must not
  // start a pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (const std::string_view part : Split(text.substr(plus + 1), ".")) {
      if (!IsIdentifier(part)) return invalid;
    }
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  SemVer version;
  // Without a hyphen `dash` is npos and substr takes the whole text. Only the first hyphen splits,
  // so 0.2.0-rc-1 gives the core 0.2.0 and the single identifier rc-1.
  const std::vector<std::string_view> core = Split(text.substr(0, dash), ".");
  if (core.size() != 3) return invalid;
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<uint64_t> number = ParseInt<uint64_t>(core[i]);
    if (!number) return invalid;
    version.core[i] = *number;
  }
  if (dash != std::string_view::npos) {
    for (const std::string_view part : Split(text.substr(dash + 1), ".")) {
      if (!IsIdentifier(part)) return invalid;
      version.pre.emplace_back(part);
    }
  }
  return version;
}

// Semantic-version precedence: a pre-release comes before its release.
int Compare(const SemVer& a, const SemVer& b) {
  // Arrays compare element by element as numbers, so 0.10.0 comes after 0.9.9.
  if (a.core != b.core) return a.core < b.core ? -1 : 1;
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Two numbers compare by value, so beta.10 comes after beta.2. A number comes before a word, and
  // two words compare by their bytes. Equal identifiers fall through to the next pair.
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::optional<uint64_t> x = ParseInt<uint64_t>(a.pre[i]);
    const std::optional<uint64_t> y = ParseInt<uint64_t>(b.pre[i]);
    if (x && y && *x != *y) return *x < *y ? -1 : 1;
    if (x.has_value() != y.has_value()) return x ? -1 : 1;
    if (!x && a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // The shared identifiers are all equal here, so the longer list is the later version: 0.2.0-beta
  // comes before 0.2.0-beta.1.
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  const Error invalid("the update key is not a minisign public key");
  const std::string file = MinisignText(text);
  std::string_view line = file;
  if (line.starts_with(kUntrusted)) {
    const std::vector<std::string_view> lines = Lines(file);
    if (lines.size() < 2) return invalid;
    line = lines[1];
  }
  const Result<ByteVector> decoded = Base64Decode(TrimSpace(line));
  // The 42 bytes are the letters "Ed", the key id in bytes 2 to 9 and the Ed25519 key in bytes 10
  // to 41. The size is tested before anything is read, which keeps the copies below in range.
  if (!decoded || decoded->size() != 42 || AsText(*decoded).substr(0, 2) != "Ed") return invalid;
  MinisignKey key;
  std::copy_n(decoded->begin() + 2, 8, key.id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

// Two signatures must hold: the one on the second line covers the package, and the global one on
// the fourth covers the first signature and the trusted comment. The comment is returned only when
// both do.
Result<std::string> VerifyMinisign(const MinisignKey& key, Bytes content,
                                   std::string_view signature) {
  const Error invalid("the package's signature is not a minisign signature");
  const std::string file = MinisignText(signature);
  const std::vector<std::string_view> lines = Lines(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return invalid;
  }
  const Result<ByteVector> signed_part = Base64Decode(TrimSpace(lines[1]));
  const Result<ByteVector> global = Base64Decode(TrimSpace(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, so the slices
  // below stay in range.
  if (!signed_part || signed_part->size() != 74 || !global || global->size() != 64) {
    return invalid;
  }
  const std::string_view algorithm = AsText(*signed_part).substr(0, 2);
  const Bytes key_id = Bytes(*signed_part).subspan(2, 8);
  const Bytes content_signature = Bytes(*signed_part).subspan(10, 64);
  // The id serves to give a clearer error. It proves nothing by itself; the signature check below
  // decides.
  if (!std::equal(key_id.begin(), key_id.end(), key.id.begin())) {
    return Error("the package was signed with another key");
  }

  // The hashed form signs the BLAKE2b-512 digest, the legacy form the content itself.
  std::array<uint8_t, 64> digest{};
  Bytes message = content;
  if (algorithm == "ED") {
    crypto::Hasher(crypto::Hash::kBlake2b).Update(content).Digest(digest);
    message = digest;
  } else if (algorithm != "Ed") {
    return invalid;
  }
  if (!crypto::Ed25519Verify(key.key, message, content_signature)) return kErrNotSigned;

  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed bytes are the 64 of the content signature followed by the comment without its
  // prefix. This ties the comment to this package: one copied from another signature by the same
  // key fails.
  ByteVector covered = ToVector(content_signature);
  Append(covered, AsBytes(comment));
  if (!crypto::Ed25519Verify(key.key, covered, *global)) {
    return Error("the signature's trusted comment was changed");
  }
  return std::string(comment);
}

Result<> CheckSignedVersion(std::string_view trusted_comment, std::string_view version) {
  std::string words(trusted_comment);
  // Fields may be separated by tabs or spaces; turning tabs into spaces lets one Split handle
  // both.
  std::replace(words.begin(), words.end(), '\t', ' ');
  for (const std::string_view field : Split(words, " ")) {
    if (field.starts_with("version:")) {
      // The rest of the field must match byte for byte, so a signature for 0.2.0 does not pass for
      // 0.2. Only the first version field counts, as the loop stops after it.
      if (field.substr(8) == version) return {};
      break;
    }
  }
  return Errorf("the signature is not for version {}", version);
}

Result<bool> IsNewerVersion(std::string_view candidate, std::string_view running) {
  // An error means that one of the versions cannot be read; false means that the candidate is
  // equal or older.
  ASSIGN_OR_RETURN(const SemVer offered, ParseSemVer(candidate));
  ASSIGN_OR_RETURN(const SemVer current, ParseSemVer(running));
  return Compare(offered, current) > 0;
}

Result<std::optional<Release>> ReadFeed(std::string_view body, std::string_view platform,
                                        std::string_view running) {
  const Error invalid("the feed is not a release document");
  ASSIGN_OR_RETURN(const json::Value feed, json::Parse(body, json::Mode::kStrict).Wrap("feed"));
  const std::string* version = feed["version"].string();
  if (!feed.object() || !version) return invalid;
  ASSIGN_OR_RETURN(const bool newer, IsNewerVersion(*version, running));
  // Settled before the platform's entry is read, so a feed with nothing newer is no error even
  // when it lacks this platform.
  if (!newer) return std::nullopt;

  const json::Value& entry = feed["platforms"][platform];
  const std::string* url = entry["url"].string();
  const std::string* signature = entry["signature"].string();
  if (!url || !signature) return Errorf("the feed has no package for {}", platform);
  Release release{.version = *version, .url = *url, .signature = *signature};
  // Notes and date are optional and stay empty when absent, unlike the address and signature
  // above.
  if (const std::string* notes = feed["notes"].string()) release.notes = *notes;
  if (const std::string* date = feed["pub_date"].string()) release.pub_date = *date;
  return release;
}

http::ClientOptions DownloadClientOptions(Clock& clock) {
  return {.timeout = 0s, .read_timeout = kReadTime, .clock = &clock};
}

Result<std::string> FetchLimited(const Context& parent, http::Transport& transport, Clock& clock,
                                 const std::string& url, size_t size_limit, Duration time_limit) {
  // Made once, before the loop, so one deadline covers all redirects together.
  const CancelContext ctx = WithTimeout(parent, clock, time_limit);
  std::string address = url;
  for (int redirects = 0;; ++redirects) {
    ASSIGN_OR_RETURN(const http::Url parsed, http::ParseUrl(address));
    // Tested on every pass, so a redirect to plain http is refused just like a first address with
    // it.
    if (parsed.scheme != "https") return Error("only https addresses are fetched");
    ASSIGN_OR_RETURN(http::Response response,
                     transport.Do(ctx, {.url = address,
                                        .headers = {{"User-Agent", "Brindlex"}},
                                        .max_body_size = size_limit}));
    if (!response.location.empty() && response.status >= 300 && response.status <= 399) {
      // The count starts at 0, so five redirects are followed and a sixth is refused, after at
      // most six requests.
      if (redirects == kMaxRedirects) return Error("too many redirects");
      address = response.location;
      continue;
    }
    if (response.status >= 400 && response.status <= 599) {
      return Errorf("the server answered {}", response.status);
    }
    // A body of exactly `size_limit` bytes passes. The second test also covers a transport that
    // returns more without marking it as truncated.
    if (response.truncated || response.body.size() > size_limit) return kErrTooLong;
    return std::move(response.body);
  }
}

Updates::Updates(Clock& clock, Shell& shell, http::Transport& transport, Installer& installer,
                 bridge::LogSink log, std::optional<UpdaterConfig> config,
                 std::function<void(bool)> set_tray_visible)
    : clock_(clock),
      shell_(shell),
      transport_(transport),
      installer_(installer),
      log_(std::move(log)),
      config_(std::move(config)),
      set_tray_visible_(std::move(set_tray_visible)) {}

// The caller holds check_lock_ and has made sure that config_ is set, which is read here without a
// test.
Result<> Updates::CheckLocked(const Context& ctx) {
  const UpdaterConfig& config = *config_;
  if (config.endpoint.empty()) return Error("no address");
  // Parsed before the first request, so an unusable key fails without any download.
  ASSIGN_OR_RETURN(const MinisignKey key, ParseMinisignKey(config.public_key));
  ASSIGN_OR_RETURN(const std::string feed,
                   FetchLimited(ctx, transport_, clock_, config.endpoint, kFeedLimit, kFeedTime));
  ASSIGN_OR_RETURN(std::optional<Release> release,
                   ReadFeed(feed, config.platform, config.running_version));
  if (!release) {
    const std::lock_guard lock(pending_mutex_);
    if (pending_) {
      Info(fmt::format("update: {} was withdrawn", pending_->release.version));
      shell_.SetUpdateReady(false);
      pending_.reset();
    }
    return {};
  }
  {
    // The lock is dropped again before the long download. What was read here stays true meanwhile,
    // because pending_ is changed only in this method, under check_lock_.
    const std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->release.version == release->version) return {};
  }
  // A failure from here on returns before pending_ is touched, so a package verified earlier stays
  // ready to install.
  ASSIGN_OR_RETURN(std::string package, FetchLimited(ctx, transport_, clock_, release->url,
                                                     kPackageLimit, kPackageTime));
  ASSIGN_OR_RETURN(const std::string comment,
                   VerifyMinisign(key, AsBytes(package), release->signature));
  RETURN_IF_ERROR(CheckSignedVersion(comment, release->version));

  // Logged before `release` is moved from below.
  Info(fmt::format("update: {} is ready", release->version));
  {
    const std::lock_guard lock(pending_mutex_);
    pending_ = Pending{*std::move(release), std::move(package)};
  }
  // Announced after pending_ is filled, so that an install asked for on this signal finds its
  // package.
  shell_.SetUpdateReady(true);
  return {};
}

Result<std::string> Updates::CheckByHand(const Context& ctx) {
  if (!config_) return std::string("off");
  Result<> checked;
  {
    const std::lock_guard lock(check_lock_);
    checked = CheckLocked(ctx);
  }
  if (!checked) {
    Info("update: checked by hand: " + checked.error().text());
    return checked.error();
  }
  // A check succeeds with or without an offer, so the answer comes from pending_ and not from
  // `checked`.
  return std::string(pending_version() ? "ready" : "current");
}

void Updates::Loop(const Context& ctx) {
  if (!config_) return;
  Duration wait = 10s;
  while (clock_.Sleep(ctx, wait)) {
    Result<> checked;
    {
      // Covers the check but not the sleep, so a check by hand need not wait for hours.
      const std::lock_guard lock(check_lock_);
      checked = CheckLocked(ctx);
    }
    if (checked) {
      wait = 6h;
    } else {
      Info("update: " + checked.error().text());
      wait = 15min;
    }
  }
}

std::optional<bridge::WireError> Updates::InstallPending() {
  {
    const ShellState state = shell_.Snapshot();
    // Without a hello there is no phase, which equals none of the three below, so a missing link
    // does not stop an install.
    const std::optional<bridge::Phase> phase =
        state.hello ? std::optional(state.hello->state.phase) : std::nullopt;
    if (state.changes > 0 || phase == bridge::Phase::kConnecting ||
        phase == bridge::Phase::kReconnecting || phase == bridge::Phase::kDisconnecting) {
      return bridge::NewWireError("not_allowed", "the connection is changing");
    }
  }
  // Held until the installer returns, because `release` and `package` below refer into pending_.
  // The callbacks that run meanwhile must not call pending_version, which takes the same mutex.
  const std::lock_guard lock(pending_mutex_);
  if (!pending_) return bridge::NewWireError("not_allowed", "no update");
  Info("update: installing " + pending_->release.version);
  const Release& release = pending_->release;
  const Bytes package = AsBytes(pending_->package);
  // Checked once more, right before it runs.
  Result<> installed = [&]() -> Result<> {
    // The macros return from the lambda only, so a failure at any step reaches the tray and log
    // lines below.
    ASSIGN_OR_RETURN(const MinisignKey key, ParseMinisignKey(config_->public_key));
    ASSIGN_OR_RETURN(const std::string comment, VerifyMinisign(key, package, release.signature));
    RETURN_IF_ERROR(CheckSignedVersion(comment, release.version));
    return installer_.Install(release, package, [this] { set_tray_visible_(false); });
  }();
  if (installed) return std::nullopt;
  // Runs even when the failure came before the tray icon was hidden. pending_ is kept, so the user
  // can try again.
  set_tray_visible_(true);
  Info("update: not installed: " + installed.error().text());
  return bridge::NewWireError("internal", installed.error().text());
}

Result<> FileInstaller::Install(const Release& release, Bytes package,
                                const std::function<void()>& before_exit) {
  // A shared folder would let another user swap the file before it starts.
  if (folder_.empty()) return Error("the installer has no folder of the user's own");
  RETURN_IF_ERROR(files_.MakeFolders(folder_));
  // A name nobody can have prepared: the file is made new, so it is the one written here.
  const std::string path = os::JoinPath(
      folder_,
      fmt::format("Brindlex_{}_{}-setup.exe", release.version, HexEncode(RandomArray<8>())));
  {
    ASSIGN_OR_RETURN(const std::unique_ptr<os::File> file,
                     files_.Open(path, os::OpenMode::kCreateNew));
    RETURN_IF_ERROR(file->Write(package));
    RETURN_IF_ERROR(file->Sync());
    RETURN_IF_ERROR(file->Close());
  }
  before_exit();
  RETURN_IF_ERROR(desktop_.StartProgram(path, {"/passive", "--updated"}));
  // Reached only when the installer has started; after a failed start the program goes on.
  desktop_.Exit(0);
  return {};
}

std::optional<std::string> Updates::pending_version() const {
  const std::lock_guard lock(pending_mutex_);
  if (!pending_) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return pending_->release.version;
}

}  // namespace brindlex::app
