// Set by the build from the project version (project_version.ts).
declare const __VAULTMERE_VERSION__: string;
