#pragma once

namespace gallery {

class HttpServer;
class Store;

// The public side: /g/{accessToken} and what its page loads and sends, and /assets/.
void install_public_routes(HttpServer& server, Store& store);

} // namespace gallery
