import { present } from "../records";

// The last failed action's text, shown only while it is a non-empty text.
export function ErrorLine({ error }: { error: string | null }) {
  return present(error) ? <p className="error">{error}</p> : null;
}
