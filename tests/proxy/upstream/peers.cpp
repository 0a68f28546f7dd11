// The HTTP client's loopback peers (scripted servers, HTTP and SOCKS proxies, a test CA),
// compiled into this test executable too.
#include "net/http_client/peers.cpp"
