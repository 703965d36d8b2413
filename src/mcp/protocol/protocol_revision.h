// The MCP protocol revisions this server speaks, oldest first, and what each adds that the
// server's replies depend on. A request that declares no revision is served as the oldest one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace luma {

enum class ProtocolRevision {
  V2024_11_05,
  V2025_03_26,
  V2025_06_18,
  V2025_11_25,
  V2026_07_28,
};

inline constexpr std::array kProtocolRevisions = {
    ProtocolRevision::V2024_11_05, ProtocolRevision::V2025_03_26, ProtocolRevision::V2025_06_18,
    ProtocolRevision::V2025_11_25, ProtocolRevision::V2026_07_28,
};

// "2024-11-05" ... "2026-07-28".
std::string_view revisionName(ProtocolRevision revision);

// The revision of that exact name, or nullopt for a name this server does not implement.
std::optional<ProtocolRevision> parseProtocolRevision(std::string_view name);

// Streamable HTTP: a POST may be answered with an event stream (a tool call's progress, then its
// result).
constexpr bool hasStreamedReplies(ProtocolRevision r) { return r >= ProtocolRevision::V2025_03_26; }

// notifications/cancelled ends the caller's running call. A request of the oldest revision keeps
// the reply this server has always given to a notification other than notifications/initialized:
// "Method not found".
constexpr bool actsOnCancellation(ProtocolRevision r) { return r >= ProtocolRevision::V2025_03_26; }

// Tools carry a human `title` and, when their results carry structuredContent, an outputSchema.
constexpr bool hasToolTitlesAndOutputSchemas(ProtocolRevision r) { return r >= ProtocolRevision::V2025_06_18; }

// Stateless: no initialize handshake; every request declares its revision in _meta.
constexpr bool isStateless(ProtocolRevision r) { return r >= ProtocolRevision::V2026_07_28; }

// The initialize reply carries an Mcp-Session-Id (session_id.h): the handshake revisions after
// the oldest. A 2024-11-05 client and a stateless one get none.
constexpr bool issuesSessionIds(ProtocolRevision r) { return r >= ProtocolRevision::V2025_03_26 && !isStateless(r); }

// Tasks: a client asks for one per tools/call (its "task" member), and the tasks/* methods of
// that revision follow it.
constexpr bool hasTaskAugmentedCalls(ProtocolRevision r) { return r == ProtocolRevision::V2025_11_25; }
// Tasks as the io.modelcontextprotocol/tasks extension: the server runs a call as a task for a
// client that declares the extension.
constexpr bool hasTasksExtension(ProtocolRevision r) { return r >= ProtocolRevision::V2026_07_28; }

// The revision an initialize reply names for the `requested` one: the same when it opens with
// the handshake; the newest that does for a date ("YYYY-MM-DD") later than that newest one and
// not implemented here (a newer client); else the oldest (the reply this server has always
// given, also to a revision without the handshake and to a name that is no date).
ProtocolRevision negotiatedRevision(std::string_view requested);

// The revisions that open with initialize, newest first: "2025-11-25, 2025-06-18, ...".
const std::string& handshakeRevisionList();

// The _meta members of a stateless request and result.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

}  // namespace luma
