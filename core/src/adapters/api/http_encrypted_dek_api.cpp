/*
 * Both calls post one record and return the decoded reply or the error untouched.
 */
#include "adapters/api/http_encrypted_dek_api.h"

namespace vm {

ApiResult<api::StoreEncryptedDekResponse> HttpEncryptedDekApi::store(
    const api::StoreEncryptedDekRequest& request) const {
  return post<api::StoreEncryptedDekResponse>("api/encrypted_dek/store", request);
}

// Declaring get here hides the inherited get<T>(path) helper inside this class.
ApiResult<api::GetEncryptedDekResponse> HttpEncryptedDekApi::get(api::KeyType key_type) const {
  return post<api::GetEncryptedDekResponse>("api/encrypted_dek/get", api::GetEncryptedDekRequest{.key_type = key_type});
}

}  // namespace vm
