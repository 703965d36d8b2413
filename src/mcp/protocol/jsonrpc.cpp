/*
 * Reads a request body into a JSONRPCRequest and builds the JSON objects for requests and
 * responses. Decoding takes jsonrpc, id, method and params in that order, so the first member of a
 * wrong type decides the error returned. The body is parsed a second time only when the id or the
 * progress token may have been rounded, and both repairs share that one parse. The writers depend
 * on json::object keeping insertion order.
 */
#include "mcp/protocol/jsonrpc.h"

#include <cmath>
#include <optional>

namespace luma {

namespace {

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

// For params of [1] this gives "json: cannot unmarshal array into field JSONRPCRequest.params of
// type object".
Error typeError(const json::value& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(kindName(v)) + " into field JSONRPCRequest." +
               std::string(field) + " of type " + std::string(type));
}

// A number read as a double that may have lost digits: an integer beyond 2^53.
bool lostDigits(const json::value& v) { return v.is_double() && std::fabs(v.get_double()) >= 0x1p53; }

// params._meta.progressToken, or nullptr.
const json::value* progressToken(const json::value* params) {
  // Clients may send any kind here, so each level is checked to be an object before it is
  // searched.
  const json::value* meta = params && params->is_object() ? params->get_object().if_contains("_meta") : nullptr;
  return meta && meta->is_object() ? meta->get_object().if_contains("progressToken") : nullptr;
}

}  // namespace

Result<JSONRPCRequest> decodeJSONRPCRequest(std::string_view body) {
  Result<json::value> parsed = json::parse(body);
  if (!parsed) return parsed.error();
  JSONRPCRequest req;
  const json::value& root = *parsed;
  if (root.is_null()) return req;
  if (!root.is_object()) {
    return Error("json: cannot unmarshal " + std::string(kindName(root)) + " into value of type JSONRPCRequest");
  }
  const json::object& obj = root.get_object();
  if (const json::value* v = json::field(obj, "jsonrpc"); v && !v->is_null()) {
    if (!v->is_string()) return typeError(*v, "jsonrpc", "string");
    req.JSONRPC = v->get_string();
  }
  // Copied whatever its kind: unlike the other members, the id has no type check here.
  if (const json::value* v = json::field(obj, "id")) req.ID = *v;
  // An integer id beyond 2^53 lost digits as a double: read the body again keeping integers
  // exact, for the id, so that the reply carries the number the client sent.
  std::optional<Result<json::value>> exact;
  // Parses on first use and keeps the result. The pointer returned leads into `exact`; it is
  // nullptr when the second parse fails or gives no object, and the rounded value then stays.
  auto exactRoot = [&]() -> const json::object* {
    if (!exact) exact = json::parse(body, {.exactIntegers = true});
    return *exact && (*exact)->is_object() ? &(*exact)->get_object() : nullptr;
  };
  // An id of 9007199254740993 (2^53 + 1) becomes the double 9007199254740992, exactly 2^53, which
  // is why lostDigits includes that bound.
  if (lostDigits(req.ID)) {
    if (const json::object* exactObj = exactRoot()) {
      if (const json::value* v = json::field(*exactObj, "id")) req.ID = *v;
    }
  }
  if (const json::value* v = json::field(obj, "method"); v && !v->is_null()) {
    if (!v->is_string()) return typeError(*v, "method", "string");
    req.Method = v->get_string();
  }
  if (const json::value* v = json::field(obj, "params"); v && !v->is_null()) {
    if (!v->is_object()) return typeError(*v, "params", "object");
    req.Params = v->get_object();
    // The same for a progress token, which every progress notification repeats.
    if (const json::value* token = progressToken(v); token && lostDigits(*token)) {
      const json::object* exactObj = exactRoot();
      // Only the token is replaced; other numbers in params stay as first parsed. at("_meta")
      // finds its member because the token was just read from the same object.
      if (const json::value* t = progressToken(exactObj ? json::field(*exactObj, "params") : nullptr))
        req.Params->at("_meta").as_object()["progressToken"] = *t;
    }
  }
  return req;
}

json::value toJSON(const JSONRPCRequest& request) {
  json::object o;
  o["jsonrpc"] = request.JSONRPC;
  o["id"] = request.ID;
  o["method"] = request.Method;
  if (request.Params && !request.Params->empty()) o["params"] = *request.Params;
  return o;
}

json::value toJSON(JSONRPCResponse&& response) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = std::move(response.ID);
  if (response.Result) o["result"] = std::move(*response.Result);
  // Nothing here enforces one or the other: with both Result and Error set, both would be written.
  if (response.Error) {
    json::object e;
    e["code"] = response.Error->Code;
    e["message"] = response.Error->Message;
    if (response.Error->Data) e["data"] = std::move(*response.Error->Data);
    o["error"] = std::move(e);
  }
  return o;
}

// The static empty object outlives every caller; otherwise the reference is valid only as long as
// the request and its Params.
const json::object& paramsOf(const JSONRPCRequest& request) {
  static const json::object kNoParams;
  return request.Params ? *request.Params : kNoParams;
}

}  // namespace luma
