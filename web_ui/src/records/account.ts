// Records of the account, encryption, device and policy commands.
import {
  bool,
  date_time,
  defaulted,
  i32,
  internally_tagged,
  list,
  opt,
  opt_null,
  record,
  req,
  text,
  text_enum,
  uuid,
  type ValueOf,
} from "./codec";

export const LoginRequest = record("LoginRequest", { email: req(text), password: req(text) });

// Sent by the page itself, not through a command.
export const PasswordResetRequest = record("PasswordResetRequest", { email: req(text) });

export const UserRole = text_enum("UserRole", ["USER", "SUPER_ADMIN"] as const);

// The native reply also carries access_token and refresh_token, always empty: the tokens stay
// on the native side and the page has no field for them.
export const LoginResponse = record("LoginResponse", {
  user_id: req(uuid),
  name: req(text),
  email: req(text),
  role: defaulted(UserRole, "USER"),
  encryption_setup_required: req(bool),
});
export type LoginResponse = ValueOf<typeof LoginResponse>;

export const SignupAndLoginRequest = record("SignupAndLoginRequest", {
  name: req(text),
  email: req(text),
  password: req(text),
});
export const SignupAndLoginResponse = record("SignupAndLoginResponse", {
  user_id: req(uuid),
  email_verified: req(bool),
});

export const VerifyEmailRequest = record("VerifyEmailRequest", { email: req(text), code: req(text) });
export const VerifyEmailResponse = record("VerifyEmailResponse", { message: req(text), verified: req(bool) });
export const ResendVerificationRequest = record("ResendVerificationRequest", { email: req(text) });
export const ResendVerificationResponse = record("ResendVerificationResponse", { message: req(text) });

export const SetupEncryptionRequest = record("SetupEncryptionRequest", { password: req(text) });
export const UnlockEncryptionRequest = record("UnlockEncryptionRequest", { password: req(text) });
export const UnlockWithRecoveryKeyRequest = record("UnlockWithRecoveryKeyRequest", { recovery_key: req(text) });
export const ChangePasswordAfterRecoveryRequest = record("ChangePasswordAfterRecoveryRequest", {
  new_password: req(text),
});
export const ChangeEncryptionPasswordRequest = record("ChangeEncryptionPasswordRequest", {
  current_password: req(text),
  new_password: req(text),
});
export const ExportRecoveryKeyResponse = record("ExportRecoveryKeyResponse", { recovery_key: req(text) });

export const BiometricStatusResponse = record("BiometricStatusResponse", {
  is_available: req(bool),
  biometry_type: req(text),
});

export const PolicyType = text_enum("PolicyType", [
  "privacy_policy",
  "terms_of_service",
  "cookie_policy",
  "acceptable_use",
  "refund_and_cancellation",
  "security_and_data_handling",
  "subprocessors",
  "data_retention_and_deletion",
] as const);
export type PolicyType = ValueOf<typeof PolicyType>;

// Accept and skip send the same body; the page writes all four keys, null where it has no value.
const policy_decision = {
  policy_version_id: req(uuid),
  ip_address: opt_null(text),
  user_agent: opt_null(text),
  physical_device_id: opt_null(text),
};
export const AcceptPolicyRequest = record("AcceptPolicyRequest", policy_decision);
export const SkipPolicyRequest = record("SkipPolicyRequest", policy_decision);
export const AcceptPolicyResponse = record("AcceptPolicyResponse", { id: req(uuid) });
export const SkipPolicyResponse = record("SkipPolicyResponse", { id: req(uuid), remaining_skips: req(i32) });

export const PendingPolicyResponse = record("PendingPolicyResponse", {
  policy_version_id: req(uuid),
  policy_type: req(PolicyType),
  policy_title: req(text),
  version: req(i32),
  content: req(text),
  max_skips: req(i32),
  times_skipped: req(i32),
});
export type PendingPolicyResponse = ValueOf<typeof PendingPolicyResponse>;
export const GetPendingPoliciesResponse = record("GetPendingPoliciesResponse", {
  list: req(list(PendingPolicyResponse)),
});

const device_fields = {
  id: req(uuid),
  physical_device_id: req(text),
  display_name: opt(text),
  platform: req(text),
  created_at: req(date_time),
};
export const DeviceSummary = record("DeviceSummary", device_fields);
export type DeviceSummary = ValueOf<typeof DeviceSummary>;
export const GetOrCreateLocalDeviceResponse = record("GetOrCreateLocalDeviceResponse", {
  ...device_fields,
  was_created: req(bool),
});
export type GetOrCreateLocalDeviceResponse = ValueOf<typeof GetOrCreateLocalDeviceResponse>;
export const ListAllDevicesResponse = record("ListAllDevicesResponse", { devices: req(list(DeviceSummary)) });

export const DeviceResolutionResult = internally_tagged("DeviceResolutionResult", "type", {
  Resolved: record("Resolved", { device: req(DeviceSummary) }),
  MultipleFound: record("MultipleFound", { devices: req(list(DeviceSummary)) }),
  NoneFound: record("NoneFound", {}),
});
export type DeviceResolutionResult = ValueOf<typeof DeviceResolutionResult>;

// check_for_updates answers null or this; the root reads the version only, the update card
// also the notes and the running program's version.
export const UpdateInfo = record("UpdateInfo", { version: req(text), current_version: opt(text), body: opt(text) });
export type UpdateInfo = ValueOf<typeof UpdateInfo>;

export const NavigateToConfigPayload = record("NavigateToConfigPayload", { config_id: req(uuid) });

export const SetTrayStatusArgs = record("SetTrayStatusArgs", { label: req(text) });
export const TrayConfigItemDto = record("TrayConfigItemDto", { id: req(uuid), name: req(text) });
export const SetTrayConfigsArgs = record("SetTrayConfigsArgs", { configs: req(list(TrayConfigItemDto)) });
