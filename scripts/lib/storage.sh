# The storage root's name inside the service's working directory, for the
# scripts that lay one out. Sourced, not run. The service binary holds the
# same name (StorageDir); a unit test keeps the two equal.
# shellcheck shell=bash
# shellcheck disable=SC2034  # read by the scripts that source this file
VARNELO_STORAGE_DIR=e83b0f5c2a7d19c4f6b0a2e5d8c37f91
