#pragma once
// Outbound transfers that stop with the work they belong to.

namespace vq::net {

// Makes the transfer of `curl` (a CURL*) stop once the blocking job running it is cancelled
// (rt::blocking_job_cancelled: the request that started it was answered, timed out or its client
// went): its progress callback, which libcurl calls about once a second even while nothing
// arrives, ends the transfer with CURLE_ABORTED_BY_CALLBACK and closes its connection. Takes the
// transfer's progress callback.
void stop_with_blocking_job(void* curl);

}  // namespace vq::net
