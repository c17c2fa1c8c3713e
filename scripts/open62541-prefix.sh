#!/usr/bin/env bash
# open62541-prefix.sh [ARCH]: prints the install prefix of the cached open62541 build (for ARCH, when one
# is given, beside the build machine's).
echo "${BRISA_CACHE:-/var/cache/brisa}/open62541${1:+-$1}"
