// Records shared by several command groups.
import { CodecError, is_plain_object, record, req, text, type Codec } from "./codec";

// The only algorithm; read as the text "Aes256Gcm" or as {"Aes256Gcm": null}.
export const EncryptionAlgorithm: Codec<"Aes256Gcm"> = {
  label: "EncryptionAlgorithm",
  read(v, path) {
    if (v === "Aes256Gcm") return v;
    if (is_plain_object(v) && Object.keys(v).length === 1 && v.Aes256Gcm === null) return "Aes256Gcm";
    throw new CodecError(path, "unknown EncryptionAlgorithm");
  },
  write() {
    return "Aes256Gcm";
  },
};

export const Base64EncryptedData = record("Base64EncryptedData", {
  nonce: req(text),
  ciphertext: req(text),
  algorithm: req(EncryptionAlgorithm),
});
