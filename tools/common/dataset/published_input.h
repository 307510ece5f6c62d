// A data set saved as JSON (the "published" member of a vlmide-sim or vlmide-dump document, or that member
// alone), read back into registry keys and values, so that a data set taken on one machine can be decoded or
// turned into metrics on another.
#pragma once

#include <string>
#include <vector>

#include "dataset/dataset_decode.h"
#include "dataset/registry_tree.h"
#include "dataset/worker_status_read.h"

// True with the keys, or false with a message naming the place. *result receives the document's own "result".
// *readTime (when given) receives the time the data set was read, 0 when the document does not say; each key's
// last write time comes from its "lastWriteSeconds".
bool readPublishedJson(const std::string& text, std::vector<RegistryKeyCopy>* keys, LONG* result, std::string* error,
                       uint64_t* readTime = nullptr);
// Whether the document says a sub-service ran when it was taken ("subService": {"running": ...}, as vlmide-dump
// writes it; for a vlmide-sim document, its last step's); Unknown when it does not say.
SubServiceState savedSubServiceState(const std::string& text);
// The worker's status record the document saved ("workerStatus", as vlmide-dump writes it; for a vlmide-sim
// document its own or its last step's): not present when the document has none (an older tool's). False with a
// message when the member is there but malformed.
bool savedWorkerStatus(const std::string& text, WorkerStatusCopy* copy, std::string* error);
