// A skim of a game-rules-engine line's text for its message types, without
// building a tree.
//
//   GREScan scan = ScanGRELine(json_text);  // the text from the line's first "{"
//   if (scan.plain && !scan.kept) ...       // no consumer reads this line
//
// The skim checks the whole text as strictly as the line decoder does
// (strings, escapes, numbers, literals, nesting, nothing after the object),
// so a plain line is one the decoder reads without fail. Whatever it cannot
// vouch for (a cut line, a foreign top-level key, a "\u" escape, an
// exponent, a key spelled with an escape, a repeated key it looks at, deep
// nesting) makes the line not plain: the caller then decodes it.
#pragma once

#include <string_view>

namespace qm::classify {

inline constexpr std::string_view kGREConnectResp = "GREMessageType_ConnectResp";

// Whether a message of this "type" is read by a consumer of GRE lines (the
// GRE buffer's window, mulligan detection, the deck source), whatever else
// it holds: "GREMessageType_ConnectResp", "GREMessageType_GameStateMessage",
// "GREMessageType_MulliganReq".
bool KeptGREMessageType(std::string_view type);

struct GREScan {
  // The text is one well-formed JSON object whose only top-level keys are a
  // GRE line's own ("greToClientEvent", "transactionId", "requestId",
  // "timestamp"), whose "greToClientEvent" is an object holding one list
  // "greToClientMessages" of objects. The flags below hold only then.
  bool plain = false;
  // Some message's "type" is "GREMessageType_ConnectResp".
  bool connect_resp = false;
  // Some message is read by a consumer of GRE lines: its "type" is kept
  // (KeptGREMessageType, or spelled with an escape), or it holds a
  // "gameStateMessage" member, whatever its type (the zone picture and the
  // opening-hand window read every game state).
  bool kept = false;
};

// Skims json_text (a line from its first "{"). Never fails; any input is
// safe. Stops early once the text is known not to be plain.
GREScan ScanGRELine(std::string_view json_text);

// Whether json_text is plain and not kept: ScanGRELine's answer, but it
// stops at the first kept message (the caller decodes such a line anyway).
bool PlainAndUnkept(std::string_view json_text);

}  // namespace qm::classify
