#pragma once
// libcurl's memory, wiped: every block libcurl allocates (its send buffer with a request's
// body, header lists, the pieces of a URL, its copies of credentials) is overwritten before
// it goes back to the allocator, since a freed block keeps what it held until it is handed
// out again and a sign-in body holds the account password.
namespace vm::http {

// Initialises libcurl for the process with the wiping allocation functions. Safe from any
// thread; only the first call does anything. Called before any libcurl handle is made.
void global_init();

}  // namespace vm::http
