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

ProtocolRevision negotiatedRevision(std::string_view requested) {
  std::optional<ProtocolRevision> r = parseProtocolRevision(requested);
  return r && !isStateless(*r) ? *r : ProtocolRevision::V2024_11_05;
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
