#pragma once
// The launch's access token on the engine's side: only the programs of this launch (the shell and its
// page) may use the API, and the shell can ask the engine to prove it is the one it started.

#include <functional>
#include <string>

#include "httpd/app.hpp"

namespace kelvo::varaveda {

/// True when `request` has to carry the access token: every request below /api except the readiness probe
/// (GET or HEAD /api/), and every request on any path whose head announces a body. CORS preflights never
/// get this far.
bool needs_access_token(const httpd::Request& request);

/// Says whether a request without the token is one that cannot carry it and is expected at this moment (the
/// system browser coming back from a sign-in). It sees the head only, after the token was taken off.
using TokenlessAdmission = std::function<bool(const httpd::Request&)>;

/// The head check of an engine started with `token`: a request that needs it must carry it in the header
/// X-Kelvo-Token, or, for GET and HEAD (media addresses a page element loads), in the query parameter
/// `token`, or be one `admitted` lets through; otherwise 403 {"detail": "Untrusted local request."}.
/// Compared in constant time. A request that carries it is marked trusted (the server then never closes its
/// connection to make room). The token is taken off every request before it goes on, so no later layer,
/// route or log line sees it.
httpd::App::HeadCheck require_access_token(std::string token, TokenlessAdmission admitted = {});

/// Marks every answer to an address that carries the token (the query parameter `token`, however it is
/// spelled in percent-coding) `Cache-Control: no-store`, whatever the route chose, so that no web view or
/// browser keeps the address with its token in a disk cache. Judges the address as sent, so it works on
/// either side of the head check that takes the token off; place it outermost, so refusals get it too.
httpd::Middleware keep_token_addresses_out_of_caches();

/// Adds to a successful GET /api/ that carries a challenge (X-Kelvo-Nonce, at most 128 bytes) the proof of
/// an engine holding `token` (X-Kelvo-Proof), so the shell can tell its own engine from another program on
/// the port.
httpd::Middleware prove_engine_identity(std::string token);

}  // namespace kelvo::varaveda
