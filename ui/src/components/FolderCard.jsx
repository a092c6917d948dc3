import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { ErrorText } from './common.jsx';

export default function FolderCard({ create }) {
  const { t } = useTranslation();
  const { sourceFolder, images, imagesLoading, folderError } = create;
  return (
    <section className="card">
      <h2>{t('folders.sectionTitle')}</h2>
      <div className="row">
        <button type="button" data-testid="pick-source" onClick={create.pickSource}>
          {t('folders.pickSource')}
        </button>
        <span className="path" data-testid="source-path">
          {sourceFolder ?? t('folders.noneChosen')}
        </span>
      </div>
      {folderError && <ErrorText data-testid="folder-error">{describeError(t, folderError)}</ErrorText>}
      {sourceFolder && !folderError && !imagesLoading && (
        <p className="hint" data-testid="images-count">
          {t('folders.imagesDetected', { count: images.length })}
        </p>
      )}
    </section>
  );
}
