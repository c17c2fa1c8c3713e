#!/usr/bin/env bash
# Prints the install prefix of the cached open62541 build.
echo "${BRISA_CACHE:-/var/cache/brisa}/open62541"
