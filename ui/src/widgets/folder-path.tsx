import { Fragment } from "preact";

interface FolderPathProps {
  path: string;
  as?: "span" | "strong" | "small" | "code";
}

/**
 * A folder (or file) path shown whole: it may wrap, after a "/" where it can, and the
 * whole path is also its tooltip. A path cut at its end would hide its last folder, the
 * one that tells two destinations apart.
 */
export function FolderPath({ path, as: Tag = "span" }: FolderPathProps) {
  const [first, ...rest] = path.split("/");
  return (
    <Tag class="folder-path" title={path}>
      {first}
      {rest.map((part, index) => (
        <Fragment key={index}>
          /<wbr />
          {part}
        </Fragment>
      ))}
    </Tag>
  );
}
