/*
 * Derives a fixed name-based UUID for a username by hashing the DNS namespace with
 * "OfflinePlayer:" plus the name via MD5, and prints it as 36 lowercase characters, so a given
 * username always yields the same text.
 */
#include <uuid/uuid.h>

#include <string>
#include <string_view>

#include "korvu/minecraft/protocol.hpp"

namespace korvu::minecraft {

std::string offline_player_uuid(std::string_view username) {
  // The DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
  static constexpr uuid_t kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string name = "OfflinePlayer:";
  name.append(username);
  uuid_t uuid;
  uuid_generate_md5(uuid, kDnsNamespace, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

}  // namespace korvu::minecraft
