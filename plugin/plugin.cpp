// Placeholder translation unit until the channel handler lands.
namespace velk_tunnel_windows {}
