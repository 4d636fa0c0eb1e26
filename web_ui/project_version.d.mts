export function project_version(): string;
