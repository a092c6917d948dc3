#pragma once

namespace httplib {
class Server;
}

namespace gallery {

class Store;

// The public side: /g/{accessToken} and what its page loads and sends, and /assets/.
// `secure_cookies`: the service is reached over TLS, so access cookies are marked Secure.
void install_public_routes(httplib::Server& server, Store& store, bool secure_cookies);

} // namespace gallery
