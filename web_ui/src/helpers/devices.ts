import type { DecryptedBackupConfigWithRemoteStorage } from "../records/backup_config";

// A configuration belongs to this computer only when it names a device and that device is
// this machine.
export function is_this_computer(c: Pick<DecryptedBackupConfigWithRemoteStorage, "physical_device_id">, machine_id: string): boolean {
  return c.physical_device_id !== undefined && c.physical_device_id === machine_id;
}
