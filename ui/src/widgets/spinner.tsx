import { LoaderCircle } from "lucide-preact";

/** The small turning mark of a button whose work is under way. */
export function Spinner() {
  return <LoaderCircle size={14} class="spin" />;
}
