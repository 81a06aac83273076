interface AppIdentity {
  version: string
  deviceId?: string
}

/**
 * The version and device id for the error reporter. Outside the shell, or when
 * the version cannot be read, the version is "dev"; a failed device id leaves
 * the version it already has.
 */
export async function readAppIdentity(
  inShell: boolean,
  readVersion: () => Promise<string>,
  readDeviceId: () => Promise<string>,
): Promise<AppIdentity> {
  const identity: AppIdentity = { version: 'dev' }
  if (!inShell) return identity
  try {
    identity.version = await readVersion()
    identity.deviceId = await readDeviceId()
  } catch {
    // silent defaults
  }
  return identity
}
