#pragma once

#include <cstdint>
#include <string>

// Why an upload (plain or resumable) was turned away, for the metrics. The
// reasons are a fixed set, so they make bounded label values.
enum class UploadRefusal : std::uint8_t {
    SignedOut,  // no valid session
    Malformed,  // the form or the protocol headers could not be used
    TooLarge,   // past a configured size limit
    TooMany,    // too many unfinished resumable uploads
    Checksum,   // a resumable piece did not match its checksum
    Storage,    // the bytes could not be staged or moved into place
    Catalogue,  // the database refused the entry or could not be asked
    NotOwner,   // the name is somebody else's entry (told before any byte)
    Quota,      // the bytes would take the account past its quota
};

void countRefusedUpload(UploadRefusal reason) noexcept;

// Appends varnelo_uploads_refused_total{reason} with every reason listed.
void renderUploadRefusals(std::string& out);
