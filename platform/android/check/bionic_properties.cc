// Bionic's property call for the Android check build on glibc: every
// property is unset, as on a device where none of ours is set.

extern "C" int __system_property_get(const char* /*name*/, char* value) {
    value[0] = '\0';
    return 0;
}
