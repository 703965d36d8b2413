#include "mcp/protocol/protocol_revision.h"

namespace luma {

std::string_view revisionName(ProtocolRevision revision) {
  switch (revision) {
    case ProtocolRevision::V2024_11_05:
      return "2024-11-05";
    case ProtocolRevision::V2025_03_26:
      return "2025-03-26";
    case ProtocolRevision::V2025_06_18:
      return "2025-06-18";
    case ProtocolRevision::V2025_11_25:
      return "2025-11-25";
    case ProtocolRevision::V2026_07_28:
      return "2026-07-28";
  }
  return "2024-11-05";
}

std::optional<ProtocolRevision> parseProtocolRevision(std::string_view name) {
  for (ProtocolRevision r : kProtocolRevisions) {
    if (revisionName(r) == name) return r;
  }
  return std::nullopt;
}

namespace {

// "YYYY-MM-DD" with a month of 01-12 and a day of 01-31: such names order as their dates do.
bool isRevisionDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

constexpr ProtocolRevision newestHandshakeRevision() {
  for (auto it = kProtocolRevisions.rbegin(); it != kProtocolRevisions.rend(); ++it)
    if (!isStateless(*it)) return *it;
  return ProtocolRevision::V2024_11_05;
}

}  // namespace

ProtocolRevision negotiatedRevision(std::string_view requested) {
  if (std::optional<ProtocolRevision> r = parseProtocolRevision(requested))
    return isStateless(*r) ? ProtocolRevision::V2024_11_05 : *r;
  // A client newer than this server: the newest revision it can open, so that the client keeps
  // what that revision has (titles, output schemas, progress, cancellation).
  constexpr ProtocolRevision newest = newestHandshakeRevision();
  if (isRevisionDate(requested) && requested > revisionName(newest)) return newest;
  return ProtocolRevision::V2024_11_05;
}

const std::string& handshakeRevisionList() {
  static const std::string list = [] {
    std::string out;
    for (auto it = kProtocolRevisions.rbegin(); it != kProtocolRevisions.rend(); ++it) {
      if (isStateless(*it)) continue;
      if (!out.empty()) out += ", ";
      out += revisionName(*it);
    }
    return out;
  }();
  return list;
}

}  // namespace luma
