// The open-password-form signal: notice rows and needs-you rows ask the main panel to open the password
// form for a job site (or for none).

type Handler = (host: string | null) => void;
const handlers = new Set<Handler>();

export function raiseOpenPasswordForm(host: string | null): void {
  for (const handler of [...handlers]) handler(host);
}

export function onOpenPasswordForm(handler: Handler): () => void {
  handlers.add(handler);
  return () => handlers.delete(handler);
}
